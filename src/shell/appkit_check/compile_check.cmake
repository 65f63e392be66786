# Compiles one Objective-C++ source of the AppKit layer, syntax only, with
# clang against GNUstep's AppKit and Foundation headers, gnustep_gaps.h
# standing in for what GNUstep lacks. Fails on any error or warning.
#   cmake -DCLANGXX=... -DGNUSTEP_INCLUDE=... -DOBJC_INCLUDE=... -DSOURCE_ROOT=<src>
#         -DDEFAULT_BACKEND=... -DSOURCE=<file.mm> [-DMISSPELL=from:to -DCOPY=<file.mm>
#         -DEXPECTED=<text>] -P compile_check.cmake
# With MISSPELL, the check runs on a copy of SOURCE in which `from` is
# replaced by `to`, and passes only when it rejects that copy with an error
# that contains EXPECTED: the proof that the check sees such a mistake.
set(check_dir ${CMAKE_CURRENT_LIST_DIR})
set(source ${SOURCE})
if(DEFINED MISSPELL)
  string(REPLACE ":" ";" swap "${MISSPELL}")
  list(GET swap 0 from)
  list(GET swap 1 to)
  file(READ ${SOURCE} text)
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${from} no longer occurs in ${SOURCE}: misspell another selector")
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
  file(WRITE ${COPY} "${text}")
  set(source ${COPY})
endif()

execute_process(
  COMMAND ${CLANGXX} -x objective-c++ -std=c++20 -fsyntax-only -fobjc-runtime=gnustep-2.0
          -fobjc-arc -fblocks -Wall -Wextra -Wpedantic -Wshadow -Werror
          -isystem ${GNUSTEP_INCLUDE} -I${check_dir} -idirafter ${OBJC_INCLUDE}
          -include ${check_dir}/gnustep_gaps.h -I${SOURCE_ROOT}
          "-DQUELLMARK_DEFAULT_BACKEND=\"${DEFAULT_BACKEND}\"" ${source}
  RESULT_VARIABLE status
  ERROR_VARIABLE diagnostics)

if(NOT DEFINED MISSPELL)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${diagnostics}")
  endif()
elseif(status EQUAL 0)
  message(FATAL_ERROR "the compile check accepted ${to} in place of ${from}")
else()
  string(FIND "${diagnostics}" "${EXPECTED}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "rejected, but not for ${to}:\n${diagnostics}")
  endif()
endif()
