# Warnings for our own targets; third-party headers come in as system includes.
add_library(merrowtalk_warnings INTERFACE)
target_compile_options(merrowtalk_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2
  # Designated initializers leave the other members at their defaults on purpose.
  -Wno-missing-field-initializers)
if(MERROWTALK_WERROR)
  target_compile_options(merrowtalk_warnings INTERFACE -Werror)
endif()
