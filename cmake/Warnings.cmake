# Warnings are on for all our code; WALLBOX_WERROR turns them into errors so the
# build stays warning-clean (the test command sets it).
option(WALLBOX_WERROR "Treat compiler warnings as errors" OFF)

add_compile_options(
  -Wall -Wextra -Wpedantic
  -Wshadow -Wcast-align -Wformat=2 -Wimplicit-fallthrough
  # C++ only: the C compiler (vigild) warns about them as unknown options.
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>
)
if(WALLBOX_WERROR)
  add_compile_options(-Werror)
endif()
