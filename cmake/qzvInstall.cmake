# What `cmake --install` puts under a prefix, and the Debian packages CPack makes of it.
#
#   bin/qzvSTOMPClient                          the console program          (component console)
#   share/man/man1/qzvSTOMPClient.1.gz          its manual page              (component console)
#   lib/libqzvWebSockets.a                      the WebSocket library        (component dev)
#   include/qzvWebSockets/*.h                   the headers a program uses   (component dev)
#   include/qzvWebSockets/detail/*.h            what those headers need from inside the library
#   lib/cmake/qzvWebSockets/                    find_package(qzvWebSockets): qzvWebSockets::qzvWebSockets
#   lib/pkgconfig/qzvWebSockets.pc              pkg-config --cflags --libs qzvWebSockets
#
# The library is one static archive made of the objects of every library folder but the
# console's, so a consumer links one file and needs no link order. Its headers include each
# other by bare file name, as the sources here do; both include folders are on the consumer's
# path, so code written against the source tree compiles unchanged against an installation.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QZV_LIBRARY_FOLDERS foundation json platform transport websocket extensions http client
    protocols stomp server)

add_library(qzvWebSockets STATIC)
foreach(_folder IN LISTS QZV_LIBRARY_FOLDERS)
  target_sources(qzvWebSockets PRIVATE $<TARGET_OBJECTS:qzv_${_folder}>)
  target_include_directories(qzvWebSockets PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/src/${_folder}>)
endforeach()
target_include_directories(qzvWebSockets PUBLIC
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/qzvWebSockets>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/qzvWebSockets/detail>)
target_link_libraries(qzvWebSockets PUBLIC OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  Threads::Threads)
target_compile_features(qzvWebSockets PUBLIC cxx_std_20)

# The headers of the library's interface. Whatever they include from the sources, directly or
# through one another, is installed under detail/ (found when installing, so a header that
# starts including another one takes it along); every other header stays out.
set(QZV_PUBLIC_HEADERS
  foundation/qzvBase_Exceptions.h foundation/qzvBase_Helpers.h foundation/qzvBase_Classes.h
  foundation/qzvWebSocket_Helpers.h foundation/qzvWebSocket_Messages.h
  json/qzvJSON.h
  websocket/qzvWebSocket_Types.h websocket/qzvWebSocket_Classes.h
  websocket/qzvWebSocket_Classes_Queues.h
  extensions/qzvWebSocket_Extensions.h extensions/qzvWebSocket_Extension_Base.h
  extensions/qzvWebSocket_Extension_PerMessage_Deflate.h
  extensions/qzvWebSocket_Extension_DeflateFrame.h
  client/qzvWebSocket_Client.h client/qzvWebSocket_Client_Options.h
  client/qzvWebSocket_Client_URL.h
  protocols/qzvWebSocket_Protocol_Base_Client.h protocols/qzvWebSocket_Protocol_Broker_Client.h
  protocols/qzvWebSocket_Protocol_Broker_Message.h
  stomp/qzvSTOMP.h stomp/qzvWebSocket_Protocol_STOMP_Client.h
  stomp/qzvWebSocket_Protocol_STOMP_Message.h
  server/qzvWebSocket_Server.h server/qzvWebSocket_Server_Tokens.h
  server/qzvWebSocket_Server_LoadBalancer.h
  http/qzvHTTP_Classes.h http/qzvHTTP_Client.h http/qzvHTTP_Messages.h
  http/qzvHTTP_OAuth2_Client.h http/qzvHTTP_JWT_Client.h http/qzvHTTP_JWT_Classes.h)
string(REPLACE ";" "|" _public_arg "${QZV_PUBLIC_HEADERS}")
string(REPLACE ";" "|" _folders_arg "${QZV_LIBRARY_FOLDERS}")

install(TARGETS qzvWebSockets EXPORT qzvWebSocketsTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(CODE "
  set(QZV_SOURCE_DIR \"${CMAKE_CURRENT_SOURCE_DIR}/src\")
  set(QZV_FOLDERS \"${_folders_arg}\")
  set(QZV_PUBLIC \"${_public_arg}\")
  set(QZV_DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}/qzvWebSockets\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/InstallHeaders.cmake\")" COMPONENT dev)
# A stripped installation (`cmake --install --strip`, and the packages) keeps the archive's
# symbols and drops its debug information, as Debian's -dev packages do; CMake itself never
# strips an archive.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:qzvWebSockets>\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT dev)
endif()

set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qzvWebSockets)
install(EXPORT qzvWebSocketsTargets NAMESPACE qzvWebSockets:: DESTINATION ${_cmake_dir}
  COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/qzvWebSocketsConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qzvWebSocketsConfig.cmake INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qzvWebSocketsConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qzvWebSocketsConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/qzvWebSocketsConfigVersion.cmake DESTINATION ${_cmake_dir}
  COMPONENT dev)

# The pkg-config file names the prefix it is installed under, which `cmake --install --prefix`
# and the packages choose only when installing: it is written then.
install(CODE "
  file(READ \"${CMAKE_CURRENT_SOURCE_DIR}/cmake/qzvWebSockets.pc.in\" _pc)
  string(REPLACE \"@prefix@\" \"\${CMAKE_INSTALL_PREFIX}\" _pc \"\${_pc}\")
  string(REPLACE \"@libdir@\" \"${CMAKE_INSTALL_LIBDIR}\" _pc \"\${_pc}\")
  string(REPLACE \"@includedir@\" \"${CMAKE_INSTALL_INCLUDEDIR}\" _pc \"\${_pc}\")
  string(REPLACE \"@version@\" \"${PROJECT_VERSION}\" _pc \"\${_pc}\")
  file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/qzvWebSockets.pc\" \"\${_pc}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
    TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/qzvWebSockets.pc\")" COMPONENT dev)

# The fleet's balancer program, when it was built (a tree built for the console alone installs
# without it).
if(TARGET qzvBalancer)
  install(TARGETS qzvBalancer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT console
          OPTIONAL)
endif()

# The console program and its manual page, written once in doc/qzvSTOMPClient.1.scd.
if(TARGET qzvSTOMPClient)
  install(TARGETS qzvSTOMPClient RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT console)
endif()
find_program(QZV_SCDOC scdoc)
find_program(QZV_GZIP gzip)
if(QZV_SCDOC AND QZV_GZIP)
  set(_man ${CMAKE_CURRENT_BINARY_DIR}/man/qzvSTOMPClient.1.gz)
  add_custom_command(OUTPUT ${_man}
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${QZV_SCDOC} -DGZIP=${QZV_GZIP} -DVERSION=${PROJECT_VERSION}
            -DIN=${CMAKE_CURRENT_SOURCE_DIR}/doc/qzvSTOMPClient.1.scd -DOUT=${_man}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/BuildManPage.cmake
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/doc/qzvSTOMPClient.1.scd
            ${CMAKE_CURRENT_SOURCE_DIR}/cmake/BuildManPage.cmake
    COMMENT "Writing the manual page qzvSTOMPClient(1)" VERBATIM)
  add_custom_target(qzv_manpage ALL DEPENDS ${_man})
  install(FILES ${_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT console)
else()
  message(STATUS "scdoc not found: the manual page is neither built nor installed "
                 "(scripts/setup.sh installs it)")
endif()

# Debian packages (`cpack -G DEB` in the build folder): qzvstompclient (the program and its
# manual page) and libqzvwebsockets-dev (library, headers, CMake package, pkg-config file).
set(CPACK_PACKAGE_NAME qzvstompclient)
set(CPACK_PACKAGE_VENDOR "the qzvSTOMPClient developers")
set(CPACK_PACKAGE_CONTACT "the qzvSTOMPClient developers <support@example.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL console dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.invalid")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME qzvstompclient)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SECTION net)
# The first line of each description is the package's summary.
set(CPACK_COMPONENT_CONSOLE_DESCRIPTION "STOMP over WebSocket console client
Reads one JSON command per line (open a broker's WebSocket URL, subscribe, send, ...) and
prints one JSON line per event. It can also serve the same console to remote clients.")
# dpkg-shlibdeps works out the packages of the libraries the program names (libssl3, zlib1g,
# libedit2, and the C and C++ run-time libraries) with their least versions; without it they
# are named outright.
find_program(QZV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QZV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_CONSOLE_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_CONSOLE_PACKAGE_DEPENDS "libssl3, zlib1g, libedit2, libstdc++6, libgcc-s1, libc6")
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqzvwebsockets-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev (>= 3), zlib1g-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "WebSocket client and server library with STOMP (static)
RFC 6455 client and server, permessage-deflate, TLS over OpenSSL, proxies, an HTTP client,
OAuth2 and JWT tokens and a STOMP client. Use find_package(qzvWebSockets) and link
qzvWebSockets::qzvWebSockets, or pkg-config qzvWebSockets.")
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qzvstompclient RENAME copyright COMPONENT console)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libqzvwebsockets-dev RENAME copyright COMPONENT dev)
include(CPack)
