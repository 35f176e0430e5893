# HTTP/2: HPACK encoding and decoding, Huffman decoding and the frame parser.
lantrel_add_bench(http2_bench SOURCES http2_bench.cpp LIBS lantrel_http2_codec)
