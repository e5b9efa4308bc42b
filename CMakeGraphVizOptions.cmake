# What `cmake --graphviz=<file>` draws: the libraries of the code base, one
# node a layer (cmake/layers.txt), and the core library vexa_codegen made of
# layers 1 to 9, without the programs, the tests, the link checks of the layers
# and the libraries of other projects.
set(GRAPHVIZ_EXECUTABLES FALSE)
set(GRAPHVIZ_MODULE_LIBS FALSE)
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS "_linked$" "^gtest" "^gmock" "^vexa_codegen_python$")
