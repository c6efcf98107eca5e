# ASan + UBSan for a whole build tree; any UB report aborts the test that caused it.
if(QUORVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer for the runtime and the HTTP client (threads, strands, cancellation); a tree of
# its own, since it cannot be combined with ASan. Any report fails the test that caused it.
if(QUORVEX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  # Asio's handlers end with a fence, which GCC warns that TSan cannot model; Asio orders its
  # handlers with the scheduler's mutex, which TSan does see.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
endif()
