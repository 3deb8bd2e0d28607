# Runs one debugger transcript: tests/debugger/NAME.args holds the command line (options and
# the program, relative to tests/debugger), NAME.stdin the commands typed at the prompt. The
# transcript's standard output must equal NAME.out, its exit status NAME.status (0 when
# absent) and, when NAME.err exists, its standard error NAME.err.
# When NAME.compile exists the transcript runs a second time on the program compiled to a .tvx
# file: NAME.compile holds the options of that compilation (none when it is empty), and the
# program's word in NAME.args (the one ending in .tvs) becomes `--exec FILE`. That run must
# give the same standard output and status.
# Inputs: TARVIKVM (the executable), TRANSCRIPT (the .stdin path).
get_filename_component(dir ${TRANSCRIPT} DIRECTORY)
get_filename_component(name ${TRANSCRIPT} NAME_WE)
file(READ ${dir}/${name}.args args)
string(STRIP "${args}" args)
separate_arguments(args UNIX_COMMAND "${args}")
set(expected_status 0)
if(EXISTS ${dir}/${name}.status)
  file(READ ${dir}/${name}.status expected_status)
  string(STRIP "${expected_status}" expected_status)
endif()
set(expected_out "")
if(EXISTS ${dir}/${name}.out)
  file(READ ${dir}/${name}.out expected_out)
endif()

# One run with these words; `label` names it in the messages.
function(run_transcript label check_err)
  execute_process(COMMAND ${TARVIKVM} ${ARGN}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
    INPUT_FILE ${TRANSCRIPT} WORKING_DIRECTORY ${dir} TIMEOUT 50)
  # With --mem the memory report ends stdout; its sizes differ from run to run, so it is not
  # compared. Leaks still show: their lines come before the report and the status becomes 3.
  if(";${ARGN};" MATCHES ";--mem;")
    string(REGEX REPLACE "\n=== Memory Report ===\n.*$" "" out "${out}")
  endif()
  set(failed FALSE)
  if(NOT "${out}" STREQUAL "${expected_out}")
    message("${label}: stdout differs.\n--- expected ---\n${expected_out}\n--- actual ---\n${out}")
    set(failed TRUE)
  endif()
  if(check_err AND EXISTS ${dir}/${name}.err)
    file(READ ${dir}/${name}.err expected_err)
    if(NOT "${err}" STREQUAL "${expected_err}")
      message("${label}: stderr differs.\n--- expected ---\n${expected_err}\n--- actual ---\n${err}")
      set(failed TRUE)
    endif()
  endif()
  if(NOT "${status}" STREQUAL "${expected_status}")
    message("${label}: exit status ${status}, expected ${expected_status}")
    set(failed TRUE)
  endif()
  if(failed)
    message("--- stderr ---\n${err}")
    message(FATAL_ERROR "debugger transcript ${name} failed (${label})")
  endif()
endfunction()

run_transcript("source" TRUE ${args})

if(EXISTS ${dir}/${name}.compile)
  file(READ ${dir}/${name}.compile compile_options)
  string(STRIP "${compile_options}" compile_options)
  separate_arguments(compile_options UNIX_COMMAND "${compile_options}")
  set(compiled ${CMAKE_CURRENT_BINARY_DIR}/debugger_${name}.tvx)
  set(program "")
  set(exec_args "")
  foreach(word ${args})
    if(word MATCHES "\\.tvs$" AND program STREQUAL "")
      set(program ${word})
      list(APPEND exec_args --exec ${compiled})
    else()
      list(APPEND exec_args ${word})
    endif()
  endforeach()
  if(program STREQUAL "")
    message(FATAL_ERROR "debugger transcript ${name}: ${name}.compile needs a .tvs program in ${name}.args")
  endif()
  execute_process(COMMAND ${TARVIKVM} ${compile_options} --compile ${program} ${compiled}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status WORKING_DIRECTORY ${dir} TIMEOUT 50)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "debugger transcript ${name}: compiling ${program} failed (${status})\n${out}${err}")
  endif()
  # Standard error may differ: the compiled run prints no compiler warnings.
  run_transcript("compiled" FALSE ${exec_args})
  file(REMOVE ${compiled})
endif()
