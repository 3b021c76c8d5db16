# Writes a C++ source that holds the bytes of one file as kPageHTML.
# Usage: cmake -DINPUT=<file> -DOUTPUT=<source> [-DAUTOSTART_WORDS=login] -P embed_page.cmake
# The page names starting with the system as Windows does ("Start with
# Windows"); with AUTOSTART_WORDS=login (Linux) it says "at login" instead,
# and its Help box states the Linux facts in place of the Windows ones.
file(READ "${INPUT}" page)
if(AUTOSTART_WORDS STREQUAL "login")
  foreach(pair "Start with Windows=Start at login" "Don't start with Windows=Don't start at login"
               "Quillora starts with Windows=Quillora starts at login" "won't start with Windows=won't start at login"
               "Your phone and this PC must be on the same Wi-Fi, and not a guest network. Windows must treat that network as Private.=Your phone and this PC must be on the same network, and not a guest Wi-Fi that keeps devices apart. If phones still can't connect, the firewall line of the Connection panel under Phones gives the command to run."
               "Windows does not let Quillora type into programs that run as administrator.=Quillora types through X11: windows of a Wayland session that do not run through XWayland do not receive its keys.")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    string(FIND "${page}" "${from}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "embed_page.cmake: the page no longer says: ${from}")
    endif()
    string(REPLACE "${from}" "${to}" page "${page}")
  endforeach()
endif()
file(WRITE "${OUTPUT}.page" "${page}")
file(READ "${OUTPUT}.page" hex HEX)
file(REMOVE "${OUTPUT}.page")
string(LENGTH "${hex}" hex_chars)
math(EXPR size "${hex_chars} / 2")
# One string literal per 32 bytes, each byte as a \x escape.
string(REPEAT "[0-9a-f]" 64 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
string(REPLACE "\n" "\"\n    \"" hex "${hex}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from ${name}: edit that file, not this one.\n"
  "#include \"server/page.h\"\n\n"
  "namespace quillora::server {\n\n"
  "const char kPageHTML[] =\n    \"${hex}\";\n"
  "const size_t kPageHTMLSize = ${size};\n\n"
  "}  // namespace quillora::server\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
