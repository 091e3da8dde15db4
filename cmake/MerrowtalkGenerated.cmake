# merrowtalk_write_if_changed(<file> <content>)
# Writes <content> into <file> only when it differs from what the file holds: a file rewritten by
# every configure would have everything built from it built again.
function(merrowtalk_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if("${old}" STREQUAL "${content}")
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()
