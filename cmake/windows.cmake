# Windows build specifics. Cross-built programs (see cmake/mingw-w64.cmake)
# run under Wine: CTest starts every test executable through a wrapper that
# sets up a Wine prefix inside the build tree.

# Asio runs its sockets on a select loop rather than on an I/O completion
# port. With the completion port, the admin exchange tests under Wine saw
# now and then a request arrive with bytes overwritten, a server hang until
# the client's time limit, or a damaged heap (a few in a hundred fresh runs
# of a test); with the select loop not one run of well over a thousand
# failed. The build ships what its tests run; a completion-port build needs
# those tests to pass on a real Windows host first.
add_compile_definitions(BOOST_ASIO_DISABLE_IOCP)

if(CMAKE_CROSSCOMPILING)
  # Full debug information makes up about a third of the cross-compile time
  # of the Asio units and most of the executables' size (around 100 MB
  # each); line tables are enough to read a crash address back to its source
  # line (addr2line), and the release zip is stripped anyway.
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

  find_program(TARVEX_WINE wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(TARVEX_WINE wine64)
  find_program(TARVEX_WINESERVER wineserver64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(TARVEX_WINESERVER wineserver)
  if(TARVEX_WINE AND TARVEX_WINESERVER)
    set(TARVEX_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run
                   @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                   GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    # Tests are listed when CTest runs, not when they are built, so that a
    # build (say, for a release) needs no Wine.
    set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
    endif()
    # The whole-program tests start the programs themselves: CTest hands them
    # the launcher and the file-name suffix through its environment.
    file(WRITE ${CMAKE_BINARY_DIR}/wine-env.cmake
         "set(ENV{TARVEX_LAUNCHER} \"${CMAKE_CROSSCOMPILING_EMULATOR}\")\n"
         "set(ENV{TARVEX_EXE_SUFFIX} \"${CMAKE_EXECUTABLE_SUFFIX}\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
                 ${CMAKE_BINARY_DIR}/wine-env.cmake)
  else()
    message(WARNING "Wine not found: the Windows tests cannot run here")
  endif()
endif()
