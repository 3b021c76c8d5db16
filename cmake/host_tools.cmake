# Programs that the build runs on the machine that builds: the icon
# generator (and, in a cross build, the check of the Windows executable's
# resources). A native build makes them as targets of its own; a cross build
# configures tools/host as a separate project with the host's compiler, so
# that they run here and not under the emulator.
#
# Sets ICONGEN (the generator's path) and ICONGEN_DEPENDS (what a command
# running it depends on).
if(CMAKE_CROSSCOMPILING)
  include(ExternalProject)
  set(HOST_TOOLS_DIR ${CMAKE_BINARY_DIR}/host)
  set(ICONGEN ${HOST_TOOLS_DIR}/icongen/icongen)
  ExternalProject_Add(host_tools
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/tools/host
    BINARY_DIR ${HOST_TOOLS_DIR}
    CMAKE_ARGS
      -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
      -DQUILLORA_TESTS=${QUILLORA_TESTS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${ICONGEN})
  set(ICONGEN_DEPENDS host_tools ${ICONGEN})
else()
  add_subdirectory(${CMAKE_SOURCE_DIR}/tools/icongen ${CMAKE_BINARY_DIR}/tools/icongen)
  set(ICONGEN $<TARGET_FILE:icongen>)
  set(ICONGEN_DEPENDS icongen)
endif()
