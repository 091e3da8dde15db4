find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
find_package(httplib QUIET)
if(NOT TARGET httplib::httplib)
  # Debian ships cpp-httplib as a compiled library with only a pkg-config file; its flags
  # (the TLS, zlib and Brotli switches) must match the library's build.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  add_library(httplib::httplib ALIAS PkgConfig::HTTPLIB)
endif()

if(NOT EXISTS /usr/include/asio.hpp)
  message(FATAL_ERROR "standalone Asio (libasio-dev) is missing; run scripts/install-deps")
endif()
add_library(merrowtalk_asio INTERFACE)
target_compile_definitions(merrowtalk_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

if(MERROWTALK_GTK)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 x11 xext)
  pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4)
  # The page bridge's module in the web process.
  pkg_check_modules(WEB_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
  # The pointer-watch thread's own connection to the X display.
  pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
endif()

if(MERROWTALK_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(MERROWTALK_BENCH)
  find_package(benchmark REQUIRED)
endif()
