# Builds the page's static export (frontend/out) with its own tooling.
#   cmake -DFRONTEND=<dir> -DSTAMP=<file> -P build_frontend.cmake
if(NOT EXISTS ${FRONTEND}/node_modules)
  message(FATAL_ERROR "${FRONTEND}/node_modules is missing: run scripts/install-deps.sh (npm ci)")
endif()
find_program(NPM npm REQUIRED)
execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm run build failed in ${FRONTEND}")
endif()
file(TOUCH ${STAMP})
