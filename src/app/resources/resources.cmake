# QuilloraPC.exe's resources (quillora.rc): the application icon, the
# manifest and the version block. Included by the top-level CMakeLists.txt
# once the `quillora` target exists; Windows builds only.
#
# The version block's texts and numbers, for the installer to reuse:
set(QUILLORA_PRODUCT_NAME "Quillora for PC")
set(QUILLORA_COMPANY "Oakhollow LLC")
set(QUILLORA_FILE_DESCRIPTION "Quillora for PC - phone barcode scans typed into any Windows app")
# quillora_version_quad(VERSION QUAD COMMAS): VERSION as Windows writes it,
# four numbers of 0 to 65535: QUAD "1.0.0.0", COMMAS "1,0,0,0".
function(quillora_version_quad version out_quad out_commas)
  if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR "QUILLORA_VERSION must be one to four numbers separated by dots, not \"${version}\"")
  endif()
  string(REPLACE "." ";" parts "${version}")
  foreach(part IN LISTS parts)
    if(part GREATER 65535)
      message(FATAL_ERROR "QUILLORA_VERSION: each number must be at most 65535")
    endif()
  endforeach()
  list(LENGTH parts count)
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  list(JOIN parts "." quad)
  list(JOIN parts "," commas)
  set(${out_quad} ${quad} PARENT_SCOPE)
  set(${out_commas} ${commas} PARENT_SCOPE)
endfunction()
quillora_version_quad(${QUILLORA_VERSION} QUILLORA_VERSION_QUAD QUILLORA_VERSION_COMMAS)
# The icon: QUILLORA_APP_ICO, set by src/icons.

enable_language(RC)
set(RESOURCE_DIR ${CMAKE_BINARY_DIR}/generated/resources)
set(QUILLORA_MANIFEST ${RESOURCE_DIR}/quillora.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quillora.manifest.in ${QUILLORA_MANIFEST} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quillora.rc.in ${RESOURCE_DIR}/quillora.rc @ONLY)
target_sources(quillora PRIVATE ${RESOURCE_DIR}/quillora.rc)
set_source_files_properties(${RESOURCE_DIR}/quillora.rc PROPERTIES
  OBJECT_DEPENDS "${QUILLORA_APP_ICO};${QUILLORA_MANIFEST}")
add_dependencies(quillora icon_files)

# Read back from the built executable by a program of the machine that
# builds (tools/host), no emulator needed.
if(QUILLORA_TESTS AND CMAKE_CROSSCOMPILING)
  add_test(NAME exe_resources_test
    COMMAND ${HOST_TOOLS_DIR}/exe_resources_test $<TARGET_FILE:quillora> ${QUILLORA_VERSION_QUAD})
  set_tests_properties(exe_resources_test PROPERTIES LABELS unit TIMEOUT 60)
endif()
