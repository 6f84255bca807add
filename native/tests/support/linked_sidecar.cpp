// A program that names libwhisper.so among its libraries, for the one-shot program's library check.
extern "C" int kelo_whisper_stub_version();
int main() { return kelo_whisper_stub_version() == 1 ? 0 : 1; }
