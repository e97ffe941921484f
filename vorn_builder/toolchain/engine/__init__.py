"""The engine: llama-cpp-python and llama.cpp's own programs built for this machine, their cache, and the state of the engine a home has installed.
Offers ``build.install`` (component "engine"), ``installed`` (where the installed engine's programs and Python are), ``source`` (the pinned source distribution, fetched and checked without pip) and the build's patches and Vulkan checks."""
