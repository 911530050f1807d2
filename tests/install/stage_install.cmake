# cmake -DBUILD=<build folder> -DROOT=<staging root> -DPREFIX=<prefix> -P stage_install.cmake
# A fresh `cmake --install` of the built tree into ROOT (DESTDIR) under PREFIX.
file(REMOVE_RECURSE "${ROOT}")
set(ENV{DESTDIR} "${ROOT}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
