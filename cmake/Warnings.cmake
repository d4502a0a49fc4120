# Strict warnings for our own targets; third-party headers come in as system includes.
set(TESSALY_WARNINGS
    -Wall -Wextra -Wpedantic
    -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual
    -Wshadow -Wcast-align -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)

function(tessaly_target_defaults target)
    target_compile_options(${target} PRIVATE ${TESSALY_WARNINGS})
    if(TESSALY_WERROR)
        # In optimised builds GCC 12 also reports paths through inlined library code that cannot
        # be taken (null dereferences in vector::assign and asio's scheduler, overlapping or huge
        # copies in std::string's operator+, an uninitialised std::string member of a struct
        # copied whole): those stay warnings there, so a release build with -Werror compiles.
        target_compile_options(${target} PRIVATE -Werror)
        if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
            target_compile_options(${target} PRIVATE -Wno-error=null-dereference -Wno-error=restrict
                                                     -Wno-error=stringop-overflow -Wno-error=maybe-uninitialized)
        endif()
    endif()
    target_compile_definitions(${target} PRIVATE
        QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
        QT_NO_KEYWORDS)
endfunction()

if(TESSALY_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
