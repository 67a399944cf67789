# Every outside library the core uses, gathered into one interface target.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
find_path(OSSP_UUID_INCLUDE_DIR ossp/uuid.h REQUIRED)
find_library(OSSP_UUID_LIBRARY NAMES ossp-uuid REQUIRED)
find_library(PAM_LIBRARY NAMES pam REQUIRED)

add_library(qib_deps INTERFACE)
target_include_directories(qib_deps INTERFACE ${OSSP_UUID_INCLUDE_DIR})
target_link_libraries(qib_deps INTERFACE
    OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB PkgConfig::ICU PkgConfig::ONIG
    ${OSSP_UUID_LIBRARY} ${PAM_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
