// The part of the sherpa-onnx C API (libsherpa-onnx-c-api.so) this server calls, declared here
// from the library's exported symbols. The recognizer's configuration is not declared as a struct:
// its layout changes between library releases, so `recognizer_config.h` writes it at the offsets
// of the one release the server accepts (see kSherpaOnnxVersion).
#pragma once

#include <cstdint>

extern "C" {

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;
// Opaque here: passed as a pointer to storage laid out by RecognizerConfigStorage.
struct SherpaOnnxOfflineRecognizerConfig;

const char* SherpaOnnxGetVersionStr(void);

// Null on a configuration error (the library says why on standard error). May throw the ONNX
// Runtime's exception, and ends the process itself on some malformed models.
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(
    const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);

const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(
    const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate,
                                     const float* samples, int32_t n);
// Safe to call from several threads on one recognizer, each with its own stream.
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer,
                                   const SherpaOnnxOfflineStream* stream);

const char* SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineStreamResultJson(const char* json);

}  // extern "C"
