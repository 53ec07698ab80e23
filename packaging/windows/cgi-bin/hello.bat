@echo off
rem A small CGI example that runs on any Windows: the head, an empty line,
rem then the body. Values that come from the client (QUERY_STRING, the
rem request's headers) are printed with "set NAME", never with %NAME%: cmd
rem would run any "&" or "|" they hold as a command.
echo Content-Type: text/plain
echo.
echo Hello from a batch file run by halbek.
echo.
set SERVER_SOFTWARE
set REQUEST_METHOD
set QUERY_STRING
set REMOTE_ADDR
