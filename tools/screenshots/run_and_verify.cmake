# Runs the screenshots tool into a fresh folder, then has it check each expected file.
# -DTOOL=<tool> -DOUTPUT=<folder> -DSCREENS=<screen,screen,...>
file(REMOVE_RECURSE "${OUTPUT}")
execute_process(COMMAND "${TOOL}" "${OUTPUT}" RESULT_VARIABLE rendered)

string(REPLACE "," ";" screens "${SCREENS}")
set(expected)
foreach(screen IN LISTS screens)
    foreach(theme dark light)
        foreach(language en de)
            list(APPEND expected "${screen}-${theme}-${language}.png")
        endforeach()
    endforeach()
endforeach()
execute_process(COMMAND "${TOOL}" --verify "${OUTPUT}" ${expected} RESULT_VARIABLE verified)

if(NOT rendered EQUAL 0 OR NOT verified EQUAL 0)
    message(FATAL_ERROR "screenshots: rendering ended with ${rendered}, checking with ${verified}")
endif()
