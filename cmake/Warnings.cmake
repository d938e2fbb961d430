# One warning set for every target of ours; -Werror only when asked (CI asks).
add_library(vestrel_warnings INTERFACE)
target_compile_options(vestrel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough -Wformat=2
  $<$<BOOL:${VESTREL_WERROR}>:-Werror>)
