# Imported targets for the system libraries, one per dependency, so that a module
# links exactly what it uses: dep::sqlite3, dep::curl, dep::ssl, ...
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

function(kestrane_pkg name module)
  pkg_check_modules(PC_${name} REQUIRED IMPORTED_TARGET ${module})
  add_library(dep::${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(dep::${name} INTERFACE PkgConfig::PC_${name})
endfunction()

kestrane_pkg(sqlite3 sqlite3)
kestrane_pkg(curl libcurl)
kestrane_pkg(ssl "libssl;libcrypto")
kestrane_pkg(argon2 libargon2)
kestrane_pkg(ldns ldns)
kestrane_pkg(mariadb libmariadb)
kestrane_pkg(yaml yaml-cpp)
kestrane_pkg(re2 re2)
kestrane_pkg(psl libpsl)
kestrane_pkg(idn2 libidn2)
kestrane_pkg(fmt fmt)
kestrane_pkg(zlib zlib)

# Boost.URL, Beast and Asio are compiled once from their headers inside the platform module
# (boost/url/src.hpp, boost/beast/src.hpp), so only the header package is needed.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
add_library(dep::boost INTERFACE IMPORTED GLOBAL)
target_link_libraries(dep::boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(dep::boost INTERFACE BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED BOOST_URL_NO_LIB)

find_package(nlohmann_json 3 REQUIRED)
add_library(dep::json INTERFACE IMPORTED GLOBAL)
target_link_libraries(dep::json INTERFACE nlohmann_json::nlohmann_json)

find_package(date REQUIRED CONFIG)
add_library(dep::date INTERFACE IMPORTED GLOBAL)
target_link_libraries(dep::date INTERFACE date::date date::date-tz)

if(KESTRANE_TESTS)
  find_package(GTest REQUIRED)
endif()
