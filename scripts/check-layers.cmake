# Fails when a file of pkg/ or main.cpp includes a C library's header outside the modules
# that wrap it. Most of these headers sit on the compiler's default path, so a missing
# PRIVATE dependency alone would not stop such an include.
# Run: cmake -DROOT=<source dir> -P scripts/check-layers.cmake

# Each rule: a regular expression for the included path, then the folders that may include it
# (separated by "|").
set(rules
  "curl/" "pkg/httpclient|pkg/mail"
  "(mongoc|bson)/" "pkg/mongo"
  "boost/beast[/.]" "pkg/http"
  "boost/asio[/.]" "pkg/http|pkg/async|pkg/tasks|pkg/httpclient"
  "boost/container/" "pkg/http"
  "boost/json[/.]" "pkg/json"
  "openssl/" "pkg/jwt|pkg/services/auth"
  "crypt\\.h[>\"]" "pkg/services/auth"
  "re2/" "pkg/services/torrent"
  "utf8proc\\.h[>\"]" "pkg/services/torrent|pkg/handlers/docs"
)

file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/pkg/*.h ${ROOT}/pkg/*.cpp)
list(APPEND sources main.cpp)
set(failures "")
foreach(source IN LISTS sources)
  file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  get_filename_component(folder ${source} DIRECTORY)
  set(rest ${rules})
  while(rest)
    list(POP_FRONT rest pattern allowed)
    foreach(line IN LISTS includes)
      if(line MATCHES "#[ \t]*include[ \t]*[<\"]${pattern}" AND NOT folder MATCHES "^(${allowed})$")
        string(APPEND failures "  ${source}: ${line}\n")
      endif()
    endforeach()
  endwhile()
endforeach()
if(failures)
  message(FATAL_ERROR "C library headers included outside their module:\n${failures}")
endif()
