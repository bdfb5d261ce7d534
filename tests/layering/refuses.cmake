# cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch folder> -P refuses.cmake
#
# Writes a small source tree with known faults, runs the layering check over it and fails
# unless the check refuses exactly those includes, naming file, line and include; then mends
# the tree and expects the check to pass.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")

function(put path text)
  file(WRITE "${WORK}/${path}" "${text}\n")
endfunction()

put(CMakeLists.txt "set(KESTRANE_MODULES\n  base platform store engine api)")
put(src/base/CMakeLists.txt "kestrane_module(base DEPS dep::fmt Threads::Threads)")
put(src/base/error.hpp "#pragma once")
put(src/platform/CMakeLists.txt "# parts\nkestrane_platform_part(net DEPS dep::curl)
kestrane_platform_part(crypto DEPS dep::ssl)
kestrane_platform_part(files DEPS dep::zlib)
target_sources(kestrane_platform_files PRIVATE \${CMAKE_CURRENT_SOURCE_DIR}/embedded.cpp)")
put(src/platform/net/client.hpp "#include \"base/error.hpp\"")
put(src/platform/crypto/digest.hpp "#include \"base/error.hpp\"\n#include \"platform/net/client.hpp\"")
put(src/platform/embedded.hpp "#include \"base/error.hpp\"")
put(src/platform/embedded.cpp "#include \"platform/embedded.hpp\"")
put(src/store/CMakeLists.txt "kestrane_module(store DEPS base platform_crypto\n  platform_files dep::json)")
put(src/store/tokens.hpp "#include <string>
#include \"base/error.hpp\"
#include \"platform/crypto/digest.hpp\"
#include \"platform/embedded.hpp\"
#include \"platform/net/client.hpp\"")
put(src/store/frame/open.cpp "#include \"store/tokens.hpp\"\n\n#include \"api/routes.hpp\"")
put(src/store/results.cpp "#include \"api/record.hpp\"")
put(src/api/CMakeLists.txt "# the API\nkestrane_module(api DEPS base store)")
put(src/api/record.hpp "#pragma once\n#include \"base/error.hpp\"")
put(src/api/routes.hpp "#include \"store/tokens.hpp\"\n#include \"platform/net/client.hpp\"")
put(src/base/log.cpp "#include \"base/error.hpp\"\n#include \"store/tokens.hpp\"")
# A module in rooms: settle's internals and state are its own, run drives through the top.
put(src/engine/CMakeLists.txt "kestrane_module(engine DEPS base store)\nset(KESTRANE_DRIVING_ROOMS run)")
put(src/engine/settle/internal.hpp "#include \"base/error.hpp\"")
put(src/engine/settle/state.hpp "#include \"base/error.hpp\"")
put(src/engine/settle/verdict.hpp "#include \"base/error.hpp\"")
put(src/engine/impl.hpp "#include \"engine/settle/state.hpp\"\n#include \"engine/settle/verdict.hpp\"")
put(src/engine/alert/chores.cpp "#include \"engine/impl.hpp\"
#include \"engine/settle/verdict.hpp\"
#include \"engine/settle/internal.hpp\"
#include \"engine/settle/state.hpp\"")
put(src/engine/run/loop.cpp "#include \"engine/impl.hpp\"\n#include \"engine/settle/verdict.hpp\"")
put(src/api/stream.cpp "#include \"engine/impl.hpp\"")

set(expected
  "base/log.cpp:2: store/tokens.hpp: store sits above base"
  "platform/crypto/digest.hpp:2: platform/net/client.hpp: platform_crypto does not declare platform_net"
  "store/tokens.hpp:5: platform/net/client.hpp: store does not declare platform_net"
  "store/frame/open.cpp:3: api/routes.hpp: api sits above store"
  "api/routes.hpp:2: platform/net/client.hpp: api does not declare platform_net"
  "engine/alert/chores.cpp:3: engine/settle/internal.hpp: settle keeps internal.hpp to itself"
  "engine/alert/chores.cpp:4: engine/settle/state.hpp: settle keeps state.hpp to itself"
  "engine/run/loop.cpp:2: engine/settle/verdict.hpp: run reaches the other rooms through engine's top level"
  "api/stream.cpp:1: engine/impl.hpp: engine keeps impl.hpp to itself")

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK} -P ${CHECK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with faulty includes:\n${out}")
endif()
foreach(line IN LISTS expected)
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check did not report \"${line}\":\n${out}")
  endif()
endforeach()
string(REGEX MATCHALL "[^\n]*: [^\n]*(sits above|does not declare|belongs to no|to itself|reaches the other rooms)[^\n]*" reported "${out}")
list(LENGTH reported n)
list(LENGTH expected want)
if(NOT n EQUAL want)
  message(FATAL_ERROR "the check reported ${n} includes, not ${want}:\n${out}")
endif()

# Mended: the part and the store declare what they use, the upward includes go, and the rooms
# keep to their own.
put(src/platform/CMakeLists.txt "kestrane_platform_part(net DEPS dep::curl)
kestrane_platform_part(crypto DEPS dep::ssl kestrane_platform_net)
kestrane_platform_part(files DEPS dep::zlib)
target_sources(kestrane_platform_files PRIVATE \${CMAKE_CURRENT_SOURCE_DIR}/embedded.cpp)")
put(src/store/CMakeLists.txt "kestrane_module(store DEPS base platform_crypto platform_files\n  platform_net)")
put(src/api/CMakeLists.txt "kestrane_module(api DEPS base store platform engine)")
put(src/store/frame/open.cpp "#include \"store/tokens.hpp\"")
put(src/base/log.cpp "#include \"base/error.hpp\"")
put(src/engine/alert/chores.cpp "#include \"engine/impl.hpp\"\n#include \"engine/settle/verdict.hpp\"")
put(src/engine/run/loop.cpp "#include \"engine/impl.hpp\"")
put(src/api/stream.cpp "#include \"engine/engine.hpp\"")
put(src/engine/engine.hpp "#include \"base/error.hpp\"")
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK} -P ${CHECK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the check refused a sound tree:\n${out}")
endif()
file(REMOVE_RECURSE "${WORK}")
