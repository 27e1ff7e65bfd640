# Writes build_id.h with the source revision's first 7 hex digits, and the
# build's stamp: that id, then a hash of what else makes this build what it
# is (the changes not committed, files not yet added, and the build's
# configuration), so that two builds of one revision that differ tell
# each other apart. Run on every build (not at configure time), so an
# incremental build after a new commit or an edit reports the new one; the
# header is rewritten only when they change, so nothing else is rebuilt for
# it.
# Inputs: SRC (the source tree), OUT (the header to write), CONFIG (the
# build's configuration as one text).
execute_process(COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${SRC}
  OUTPUT_VARIABLE id OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT id MATCHES "^[0-9a-f]+$")
  set(id "0000000")
endif()
string(SUBSTRING "${id}0000000" 0 7 id)

execute_process(COMMAND git diff HEAD --binary
  WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE diff ERROR_QUIET)
execute_process(COMMAND git ls-files --others --exclude-standard
  WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE untracked ERROR_QUIET)
set(made "${CONFIG}\n${diff}")
string(REPLACE "\n" ";" untracked "${untracked}")
foreach(f IN LISTS untracked)
  if(NOT IS_DIRECTORY "${SRC}/${f}" AND EXISTS "${SRC}/${f}")
    file(SHA256 "${SRC}/${f}" h)
    string(APPEND made "\n${f} ${h}")
  endif()
endforeach()
string(SHA256 made "${made}")
string(SUBSTRING "${made}" 0 8 made)

set(text "#pragma once\n#define LUMVANE_BUILD_ID \"${id}\"\n#define LUMVANE_BUILD_STAMP \"${id}.${made}\"\n")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
