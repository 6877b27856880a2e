#include "emulator/cli/notices/notices.h"

#include <unistd.h>

#include <span>

#include "lib/base/embed.h"

namespace tessaro::notices {

std::span<const base::EmbeddedFile> EmbeddedNotices();

std::string_view Text() { return EmbeddedNotices()[0].data; }

base::ExitStatus Cmd::Execute(base::CommandContext&, base::FlagSet&, const std::vector<std::any>&) {
  std::string_view text = Text();
  // Written with write(2) so that the text reaches standard error unbuffered
  // and byte for byte.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return base::kExitSuccess;
}

}  // namespace tessaro::notices
