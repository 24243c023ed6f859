# Concatenates the files IN (a list) into OUT, in name order.
list(SORT IN)
file(WRITE ${OUT} "")
foreach(f ${IN})
  file(READ ${f} content)
  file(APPEND ${OUT} "${content}\n")
endforeach()
