# Turns the word list (one word a line) into a comma-separated list of string literals.
file(STRINGS ${IN} words)
set(out "")
foreach(w IN LISTS words)
  string(APPEND out "\"${w}\",\n")
endforeach()
file(WRITE ${OUT} "${out}")
