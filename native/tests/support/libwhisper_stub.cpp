// Stands in for the whisper.cpp runtime library so a test program can name "libwhisper.so".
extern "C" int kelo_whisper_stub_version() { return 1; }
