// Why a model or GPU download failed, as the settings page names it: one phrase in the interface
// language (a text key and its parameters) read from the native side's text, whose whole wording
// stays in the native log.

// The key of the phrase for a native error text (the download engine's messages and the HTTP
// client's kinds of failure: "dns error", "connection error", ...).
export function downloadFailureCause(error) {
  const text = String(error);
  const lower = text.toLowerCase();
  if (lower.includes('sha-256 verification failed') || lower.includes('checksum mismatch')) {
    return { key: 'download_cause_digest' };
  }
  if (/not enough free disk space|no space left on device|disk quota exceeded|\(os error (28|122)\)/.test(lower)) {
    return { key: 'download_cause_disk_full' };
  }
  // A body that broke off after the server had answered.
  if (lower.includes('connection failed while downloading')) return { key: 'download_cause_connection_lost' };
  if (/stalled for more than|exceeded its overall time budget|timed out|timeout was reached/.test(lower)) {
    return { key: 'download_cause_timeout' };
  }
  const status = /: HTTP (\d{3})\b/.exec(text);
  if (status) return { key: 'download_cause_http', params: { status: status[1] } };
  if (/dns error|connection error|proxy error|could ?n[o']t resolve|couldn't connect|network is unreachable|no route to host|connection refused|name or service not known/.test(lower)) {
    return { key: 'download_cause_no_network' };
  }
  return { key: 'download_cause_other' };
}
