# Everything here comes from the system packages that scripts/setup installs.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# Only Qt's private GUI interface needs the keyboard library, and nothing here uses that
# interface: it is not looked for, rather than reported missing.
set(CMAKE_DISABLE_FIND_PACKAGE_XKB ON)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network Gui Widgets DBus Test)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json system)
find_package(fmt 9 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_package(ZLIB REQUIRED)
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

set(CMAKE_AUTOMOC OFF)
