# Read by cpack when it runs (CPACK_PROJECT_CONFIG_FILE): the maintainer is named at package
# time, not when the tree was configured.
include(${CMAKE_CURRENT_LIST_DIR}/maintainer.cmake)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MELVORA_MAINTAINER}")
set(CPACK_PACKAGE_CONTACT "${MELVORA_MAINTAINER}")
