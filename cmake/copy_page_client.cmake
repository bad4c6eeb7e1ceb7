# cmake -DFROM=<socket.io-client dist> -DTO=<folder> -P copy_page_client.cmake
# Copies the browser build of the live-channel client the page loads. Without
# the npm package the build goes on: the page then says it has no live
# connection and polls, and scripts/run.sh names what is missing.
set(files socket.io.js socket.io.js.map socket.io.min.js socket.io.min.js.map)
foreach(name ${files})
    if(NOT EXISTS ${FROM}/${name})
        message(WARNING "${FROM}/${name} is missing: the page will have no live connection. "
                        "scripts/setup.sh installs the npm packages (npm ci).")
        return()
    endif()
endforeach()
file(MAKE_DIRECTORY ${TO})
foreach(name ${files})
    file(COPY_FILE ${FROM}/${name} ${TO}/${name} ONLY_IF_DIFFERENT)
endforeach()
