# Who the package names as its maintainer: MELVORA_MAINTAINER when cpack runs, "Name <mail>";
# otherwise an address that says so.
if(DEFINED ENV{MELVORA_MAINTAINER} AND NOT "$ENV{MELVORA_MAINTAINER}" STREQUAL "")
  set(MELVORA_MAINTAINER "$ENV{MELVORA_MAINTAINER}")
else()
  set(MELVORA_MAINTAINER "Melvora local build <unset-MELVORA_MAINTAINER@melvora.invalid>")
endif()
