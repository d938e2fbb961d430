/*
 * Turns the way a download ended, or the errno of a failed write, into what the user is told and
 * where.
 */
#include "platform/shell/download_notice.h"

#include <cerrno>

#include "platform/shell/texts.h"

namespace vestrel::shell {

DownloadEnd EndOfWriteError(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    // A file over the size limit (EFBIG) is reported as a full disk too.
    case EFBIG:
      return DownloadEnd::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return DownloadEnd::NoPermission;
    default:
      return DownloadEnd::WriteFailed;
  }
}

DownloadNotice NoticeFor(DownloadEnd end, std::string_view file, bool windowFocused, int status) {
  DownloadNotice n;
  n.Saved = end == DownloadEnd::Saved;
  n.Text = n.Saved ? texts::DownloadSaved(file) : texts::DownloadFailed(file, end, status);
  n.OnDesktop = !windowFocused;
  return n;
}

}  // namespace vestrel::shell
