# Warnings and sanitizer flags shared by every target of the build.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    add_compile_options(-Wall -Wextra -Wshadow -Wno-missing-field-initializers)
    # The test command turns this on, so that no warning lands.
    # mingw's printf takes C99 formats (%zu, %lld) only through its own stdio.
    if(MINGW)
        add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
    endif()
    if(KELPO_WERROR)
        add_compile_options(-Werror)
    endif()
endif()

if(KELPO_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(KELPO_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(KELPO_SANITIZE STREQUAL "fuzzer")
    # libFuzzer build (clang): coverage for every object, ASan and UBSan; the fuzz
    # targets link the fuzzer's main themselves.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(NOT KELPO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KELPO_SANITIZE must be empty, address, thread or fuzzer")
endif()
