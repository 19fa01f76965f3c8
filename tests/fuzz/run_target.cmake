# Runs one fuzz target briefly on its committed seeds: cmake -DFUZZER=... -DSEEDS=...
# -DSCRATCH=... -DRUNS=... -P run_target.cmake. New inputs go to the scratch folder, which
# starts empty, so the committed seeds stay as they are; a finding lands there too.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/corpus)
execute_process(
    COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -max_len=256 -print_final_stats=1
            -artifact_prefix=${SCRATCH}/ ${SCRATCH}/corpus ${SEEDS}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${FUZZER} found an input that breaks a property (exit ${result}); "
                        "it is in ${SCRATCH}")
endif()
