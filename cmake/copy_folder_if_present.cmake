# cmake -DSOURCE=<folder> -DDESTINATION=<folder> -P copy_folder_if_present.cmake
# Replaces DESTINATION by a copy of SOURCE; does nothing when SOURCE does not exist.
if(EXISTS "${SOURCE}")
  file(REMOVE_RECURSE "${DESTINATION}")
  file(COPY "${SOURCE}/" DESTINATION "${DESTINATION}")
endif()
