# HTTP/1.x: the request-head parser.
lantrel_add_bench(http1_head_bench SOURCES http1_head_bench.cpp LIBS lantrel_http1)
# A keep-alive connection over an in-memory stream: allocations and writes
# per request.
lantrel_add_bench(http1_keepalive_bench SOURCES http1_keepalive_bench.cpp LIBS lantrel_http1)
