# Copies a text file with CRLF line endings, for Windows readers such as Notepad.
# Usage: cmake -DIN=source.txt -DOUT=target.txt -P text-crlf.cmake
if(NOT DEFINED IN OR NOT DEFINED OUT)
    message(FATAL_ERROR "text-crlf.cmake needs -DIN=FILE and -DOUT=FILE")
endif()
file(READ "${IN}" text)
# A source that already has CRLF, or a stray CR, must not become CR CR LF.
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\r" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
