# Runs one script test: compares stdout with NAME.out, the exit status with NAME.status and,
# when NAME.err exists, standard error with NAME.err (stderr is not compared without one).
# Inputs: TARVIKVM (the executable), SCRIPT (the .tvs path), MODE (default, no-opt, compiled or jit),
# TVX_DIR (where compiled mode writes its .tvx files), SECONDS (the test's time limit; each run
# gets that less ten seconds, so that a run cut short is still reported as such).
get_filename_component(dir ${SCRIPT} DIRECTORY)
if(NOT SECONDS)
  set(SECONDS 300)
endif()
math(EXPR run_seconds "${SECONDS} - 10")
get_filename_component(name ${SCRIPT} NAME_WE)
set(args)
if(MODE STREQUAL "no-opt")
  list(APPEND args --no-opt)
elseif(MODE STREQUAL "jit")
  list(APPEND args --jit)
endif()
if(EXISTS ${dir}/${name}.args)
  file(READ ${dir}/${name}.args extra)
  string(STRIP "${extra}" extra)
  separate_arguments(extra UNIX_COMMAND "${extra}")
  list(APPEND args ${extra})
endif()
set(expected_status 0)
if(EXISTS ${dir}/${name}.status)
  file(READ ${dir}/${name}.status expected_status)
  string(STRIP "${expected_status}" expected_status)
endif()
set(expected_out "")
if(EXISTS ${dir}/${name}.out)
  file(READ ${dir}/${name}.out expected_out)
endif()
set(check_err FALSE)
set(expected_err "")
if(EXISTS ${dir}/${name}.err)
  set(check_err TRUE)
  file(READ ${dir}/${name}.err expected_err)
endif()
# Compiled mode: the script is first compiled to a .tvx file (--compile), and that file is run
# (--exec) with the same options; output and status must be those of the source run. A script
# that does not compile (status 2 when run from source) must fail the --compile step, which
# ends with status 1 and publishes no file.
set(run_target ${SCRIPT})
# --check only analyses its source: there is nothing to run compiled.
if(MODE STREQUAL "compiled" AND ";${args};" MATCHES ";--check;")
  return()
endif()
if(MODE STREQUAL "compiled")
  file(MAKE_DIRECTORY ${TVX_DIR})
  set(tvx ${TVX_DIR}/${name}.tvx)
  file(REMOVE ${tvx})
  execute_process(COMMAND ${TARVIKVM} ${args} --compile ${SCRIPT} ${tvx}
    OUTPUT_VARIABLE compile_out ERROR_VARIABLE compile_err RESULT_VARIABLE compile_status
    INPUT_FILE /dev/null TIMEOUT ${run_seconds})
  if(expected_status STREQUAL "2" AND compile_status STREQUAL "1" AND NOT EXISTS ${tvx})
    return()
  endif()
  if(NOT compile_status STREQUAL "0" OR NOT EXISTS ${tvx})
    message(FATAL_ERROR "--compile of ${name} ended with ${compile_status}\n${compile_out}\n${compile_err}")
  endif()
  set(run_target --exec ${tvx})
endif()
execute_process(COMMAND ${TARVIKVM} ${args} ${run_target}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
  INPUT_FILE /dev/null TIMEOUT ${run_seconds})
# Compiled mode: the compiler's diagnostics come from the --compile step; they lead stderr as
# they would in a source run.
if(MODE STREQUAL "compiled")
  set(err "${compile_err}${err}")
endif()
# With --mem the memory report ends stdout; its sizes differ from run to run, so it is not
# compared. Leaks still show: their lines come before the report and the status becomes 3.
if(";${args};" MATCHES ";--mem;")
  string(REGEX REPLACE "\n=== Memory Report ===\n.*$" "" out "${out}")
endif()
# Messages name the script by the path it was run with; NAME.err names it without the folder.
string(REPLACE "${dir}/" "" err "${err}")
set(failed FALSE)
if(NOT "${out}" STREQUAL "${expected_out}")
  message("stdout differs.\n--- expected ---\n${expected_out}\n--- actual ---\n${out}")
  set(failed TRUE)
endif()
if(check_err AND NOT "${err}" STREQUAL "${expected_err}")
  message("stderr differs.\n--- expected ---\n${expected_err}\n--- actual ---\n${err}")
  set(failed TRUE)
endif()
if(NOT "${status}" STREQUAL "${expected_status}")
  message("exit status ${status}, expected ${expected_status}")
  set(failed TRUE)
endif()
if(failed AND NOT check_err)
  message("--- stderr ---\n${err}")
endif()
if(failed)
  message(FATAL_ERROR "script test ${name} (${MODE}) failed")
endif()
