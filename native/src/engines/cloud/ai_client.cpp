/*
 * Carries one recording from disk to a provider and back as text. A call settles its client and
 * endpoints, reads the file on the blocking pool, checks for a stop and then hands everything to
 * the provider's own function. The recording's bytes are shared by pointer, and releasing the last
 * one returns their buffer to a mutex-guarded spare for the next read. A spawned task runs the
 * same call on texts it owns, with a stop source through which its handle can abandon it.
 */
#include "engines/cloud/ai_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "engines/cloud/cloud_providers.h"
#include "net/api_clients.h"
#include "util/os_error.h"
#include "util/unique_fd.h"

namespace kelo::engines {
namespace {

// One recording-sized buffer kept between uploads. A copy into fresh memory faults in each of its
// pages (80 for a 10 s recording), which made a process's first dictation the slowest; the warm-up
// touches the spare once, so the first copy lands in resident memory as the later ones do.
constexpr std::size_t kWarmRecordingBytes = std::size_t{1} << 20;  // 32 s at 16 kHz, 16-bit mono
// 4 MiB, about 131 s of 16 kHz 16-bit mono; a larger buffer is freed after use, so one long
// recording does not hold its memory for good.
constexpr std::size_t kMaxSpareRecordingBytes = std::size_t{4} << 20;

// The mutex guards the bytes, since uploads on different threads may take and return the buffer at
// the same time.
struct SpareRecordingBuffer {
  std::mutex mutex;
  std::string bytes;
};

SpareRecordingBuffer& spare_recording_buffer() {
  // Allocated once and never deleted, so a recording released while the process shuts down still
  // finds the mutex and the buffer alive.
  static auto* const spare = new SpareRecordingBuffer();
  return *spare;
}

std::string take_spare_recording_buffer() {
  auto& spare = spare_recording_buffer();
  std::lock_guard lock(spare.mutex);
  // Leaves an empty string behind: a second reader arriving meanwhile gets no capacity and
  // allocates its own, and the two never share bytes.
  return std::exchange(spare.bytes, std::string());
}

void keep_spare_recording_buffer(std::string bytes) {
  if (bytes.capacity() > kMaxSpareRecordingBytes) return;
  auto& spare = spare_recording_buffer();
  std::lock_guard lock(spare.mutex);
  // Of two returned buffers the one with more capacity stays and the other is freed. Capacity
  // counts here, not size, as the contents are overwritten by the next read.
  if (bytes.capacity() > spare.bytes.capacity()) spare.bytes = std::move(bytes);
}

// Reads straight into the spare buffer (the file's size plus one byte, so the end shows without
// growing it): no bounce buffer on a pool thread's stack and one copy of the recording.
util::Result<std::string> read_whole_file(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return util::fail(util::last_os_error_text());
  struct stat info {};
  // A size that cannot be had, or is reported as zero, only means starting from one byte; the loop
  // below reads to the end of the file whatever the estimate was.
  const std::size_t expected = ::fstat(fd.get(), &info) == 0 && info.st_size > 0
                                   ? static_cast<std::size_t>(info.st_size)
                                   : std::size_t{0};
  std::string bytes = take_spare_recording_buffer();
  bytes.assign(expected + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    // Grown before reading, since a read into zero remaining bytes returns 0 and would pass for
    // the end of the file. This happens when the file holds more than expected: from an estimate
    // of 0 the buffer goes 1, 2, 4 and so on.
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came; the same position is tried again.
      if (errno == EINTR) continue;
      // Taken before the buffer is handed back, because that work could change errno.
      const std::string error = util::last_os_error_text();
      keep_spare_recording_buffer(std::move(bytes));
      return util::fail(error);
    }
    used += static_cast<std::size_t>(n);
  }
  // Cuts off the spare byte and any unused tail; shrinking a string this way keeps its capacity
  // for later reuse.
  bytes.resize(used);
  return bytes;
}

util::Result<std::shared_ptr<const std::string>> read_wav(util::Runtime& runtime,
                                                          const std::string& path,
                                                          const CloudCallOptions& options) {
  auto reader = options.read_file ? options.read_file : read_whole_file;
  auto job = runtime.spawn_blocking("cloud-wav-read", [reader, path] { return reader(path); });
  // Blocks the calling thread until the read is done; a stop request is not looked at in here, so
  // the caller checks for one afterwards.
  auto outcome = job.wait();
  const std::string prefix = "Failed to read WAV file at " + path + ": ";
  // Two layers of failure: the outer one means the job itself did not complete, the inner one
  // carries the reader's own error.
  if (!outcome) return util::fail(prefix + "background task failed");
  if (!outcome.value()) return util::fail(prefix + outcome.value().error());
  // The buffer goes back to the spare when the last request holding it is done.
  return std::shared_ptr<const std::string>(new std::string(std::move(outcome.value().value())),
                                            [](std::string* bytes) {
                                              // Moving the bytes out first hands over their
                                              // memory; the delete then frees just the emptied
                                              // string object.
                                              keep_spare_recording_buffer(std::move(*bytes));
                                              delete bytes;
                                            });
}

}  // namespace

void warm_up_recording_buffer() {
  std::string bytes = take_spare_recording_buffer();
  // An already large enough spare is not reallocated, and filling up to the capacity below does
  // not reallocate either, so the pages touched are the ones kept.
  if (bytes.capacity() < kWarmRecordingBytes) bytes.reserve(kWarmRecordingBytes);
  bytes.assign(bytes.capacity(), '\0');  // every page touched now, not during the first upload
  keep_spare_recording_buffer(std::move(bytes));
}

namespace detail {

util::Error abandoned() { return util::fail("Cloud transcription was abandoned by its caller"); }

util::Error selected_text_edit_failed(const std::string& error) {
  return util::fail("Failed to apply the spoken edit to the selected text: " + error);
}

// A client given in the options wins and the shared one is then not built. The result is an owning
// pointer, which the caller must hold for as long as it uses the client.
util::Result<std::shared_ptr<const net::HttpClient>> client_for(const CloudCallOptions& options) {
  if (options.client) return options.client;
  auto shared = net::build_api_http_client();
  if (!shared) return util::fail("Failed to build HTTP client: " + shared.error());
  return std::shared_ptr<const net::HttpClient>(shared.value());
}

// Returns a reference to the caller's endpoints or to a static default, so nothing is copied. The
// options carry a bare pointer: what it points to must outlive the call, and for a spawned call
// the whole task.
const CloudEndpoints& endpoints_for(const CloudCallOptions& options) {
  static const CloudEndpoints kDefaultEndpoints;
  return options.endpoints ? *options.endpoints : kDefaultEndpoints;
}

}  // namespace detail

util::Result<std::string> transcribe_with_cloud_provider(util::Runtime& runtime,
                                                         const CloudTranscriptionRequest& request,
                                                         std::stop_token stop,
                                                         const CloudCallOptions& options) {
  const auto shared_client = detail::client_for(options);
  if (!shared_client) return util::fail(shared_client.error());
  const net::HttpClient& client = **shared_client;
  const CloudEndpoints& endpoints = detail::endpoints_for(options);

  auto wav = read_wav(runtime, std::string(request.wav_path), options);
  if (!wav) return util::fail(wav.error());
  // The read may have taken a while; a call stopped in the meantime ends here, before any request
  // is made.
  if (stop.stop_requested()) return detail::abandoned();

  const detail::CloudCall call{client, endpoints, request, std::move(wav.value()), stop};
  // An immediately called lambda gives every provider branch one result, so the stop check after
  // it applies to them all.
  auto result = [&] {
    switch (request.provider) {
      case settings::ApiProvider::OpenAi:
      case settings::ApiProvider::Groq:
        return detail::transcribe_whisper_service(call);
      case settings::ApiProvider::Custom:
        return detail::transcribe_custom(call);
      case settings::ApiProvider::HuggingFace:
        return detail::transcribe_hugging_face(call);
      case settings::ApiProvider::Gemini:
        // Leaves the switch for the call below it, which also gives a value outside the listed
        // providers a defined result.
        break;
    }
    return detail::transcribe_gemini(call);
  }();
  // A stop usually surfaces as some transfer error; it is reported as an abandoned call instead. A
  // result that succeeded before the stop took effect is still returned.
  if (!result && stop.stop_requested()) return detail::abandoned();
  return result;
}

// --- owned requests and tasks
// --------------------------------------------------------------------------

CloudTranscriptionRequest OwnedCloudTranscriptionRequest::view() const {
  // The views point into this object's strings, so it must stay alive and unchanged while the
  // request is in use.
  CloudTranscriptionRequest r;
  r.api_key = api_key.view();
  r.wav_path = wav_path;
  r.selected_text = selected_text;
  r.language = language;
  r.dictionary = dictionary;
  r.provider = provider;
  // Copied only when present, so an absent value stays absent in the view and is not turned into
  // an empty text.
  if (custom_api_url) r.custom_api_url = *custom_api_url;
  if (custom_model_name) r.custom_model_name = *custom_model_name;
  r.post_process = post_process;
  return r;
}

// Copies what it needs from the settings, so later changes to them do not reach a request already
// made.
OwnedCloudTranscriptionRequest cloud_request_from_settings(const settings::Settings& settings,
                                                           std::string wav_path,
                                                           std::string selected_text,
                                                           std::string language,
                                                           bool post_process) {
  OwnedCloudTranscriptionRequest r;
  r.api_key = settings.api_key;
  r.wav_path = std::move(wav_path);
  r.selected_text = std::move(selected_text);
  r.language = std::move(language);
  r.dictionary = settings.dictionary;
  r.provider = settings::parse_api_provider(settings.api_provider);
  r.custom_api_url = settings.custom_api_url;
  r.custom_model_name = settings.custom_model_name;
  r.post_process = post_process;
  return r;
}

// Held through a shared pointer, so moving the task handle leaves the stop source and the job
// where they are.
struct CloudTranscriptionTask::State {
  std::stop_source stop;
  util::JobHandle<util::Result<std::string>> job;
};

CloudTranscriptionTask spawn_cloud_transcription(util::Runtime& runtime,
                                                 OwnedCloudTranscriptionRequest request,
                                                 CloudCallOptions options) {
  CloudTranscriptionTask task;
  task.state_ = std::make_shared<CloudTranscriptionTask::State>();
  // The closure owns the request and options, which keeps request.view() valid while it runs. The
  // runtime is captured by reference and must outlive the job.
  task.state_->job = runtime.spawn(
      "cloud-transcription", [&runtime, request = std::move(request), options = std::move(options),
                              stop = task.state_->stop.get_token()] {
        return transcribe_with_cloud_provider(runtime, request.view(), stop, options);
      });
  return task;
}

std::optional<util::Result<std::string>> CloudTranscriptionTask::wait_for(
    std::chrono::milliseconds limit) {
  if (!state_) return util::Result<std::string>(util::fail("no cloud transcription is running"));
  auto outcome = state_->job.wait_for(limit);
  if (!outcome) {
    // Only asks the call to stop and does not wait for it to end. The state is kept, so wait() can
    // still collect the outcome.
    abandon();
    return std::nullopt;
  }
  // A failure of the job itself is folded into the same result type as a failed transcription, so
  // callers handle one kind of error.
  if (!*outcome) return util::Result<std::string>(util::fail(outcome->error()));
  return std::move(outcome->value());
}

util::Result<std::string> CloudTranscriptionTask::wait() {
  // A default-constructed or moved-from task has no state and answers with an error instead of
  // blocking.
  if (!state_) return util::fail("no cloud transcription is running");
  auto outcome = state_->job.wait();
  if (!outcome) return util::fail(outcome.error());
  return std::move(outcome.value());
}

CloudTranscriptionTask& CloudTranscriptionTask::operator=(CloudTranscriptionTask&& other) noexcept {
  // Without this test, assigning a task to itself would stop its own call.
  if (this != &other) {
    // The call being replaced is stopped first; letting go of its state alone would not request a
    // stop, and the transfer would run on.
    abandon();
    state_ = std::move(other.state_);
  }
  return *this;
}

void CloudTranscriptionTask::abandon() {
  // Does nothing without a state, and repeated requests are harmless, so an explicit abandon
  // followed by the destructor is fine.
  if (state_) state_->stop.request_stop();
}

// A moved-from task holds no state, so destroying it does not stop the call that now belongs to
// another handle.
CloudTranscriptionTask::~CloudTranscriptionTask() { abandon(); }

}  // namespace kelo::engines
