# QUENLOW_SANITIZER=address (ASan + UBSan) or thread (TSan) instruments everything we compile.
set(QUENLOW_SANITIZER "" CACHE STRING "address, thread or empty")

if(QUENLOW_SANITIZER STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(QUENLOW_SANITIZER STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT QUENLOW_SANITIZER STREQUAL "")
    message(FATAL_ERROR "Unknown QUENLOW_SANITIZER '${QUENLOW_SANITIZER}'")
endif()
