/*
 * Spawns ffmpeg through one helper that collects its output over two pipes. In a batch check, each
 * picture is written to the artefact folder, then a single ffmpeg run decodes the files into raw
 * RGBA files in a temporary folder, and these are compared with the source pixels byte by byte.
 * The two decode functions take the raw bytes from ffmpeg's standard output instead. Failures
 * travel as text, and the batch check returns an empty string for success.
 */
#include "png_check.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "png_writer.h"
#include "sandbox_runner.h"
#include "temp_dir.h"

extern char** environ;

namespace vyn::sim {

namespace {

// Runs ffmpeg with these arguments; its standard output into `out`, its complaints into `err`.
bool runFfmpeg(const std::vector<std::string>& args, std::string* out, std::string* err) {
  int o[2], e[2];
  // Close-on-exec keeps the four pipe ends out of the child; the copies that dup2 makes as
  // descriptors 1 and 2 do not carry the flag and stay open there.
  if (pipe2(o, O_CLOEXEC) != 0) return false;
  if (pipe2(e, O_CLOEXEC) != 0) {
    close(o[0]);
    close(o[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> all{"ffmpeg", "-nostdin", "-v", "error"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers go into the strings of `all`, so `all` must not change between here and the
  // spawn.
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to give up its write ends, or the reads below would never see the end of the
  // data.
  close(o[1]);
  close(e[1]);
  if (rc != 0) {
    close(o[0]);
    close(e[0]);
    *err = "ffmpeg could not be started";
    return false;
  }
  // The complaints stay small (-v error); the pixels are read first, then them.
  char buf[65536];
  for (int fd : {o[0], e[0]}) {
    std::string* into = fd == o[0] ? out : err;
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        into->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(fd);
  }
  // An ffmpeg killed by a signal counts as a failure, just like a non-zero exit code.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string compare(const std::string& path, const std::string& rgba, const std::vector<uint32_t>& argb) {
  // The size check comes first because the loop indexes `rgba` by the pixel count.
  if (rgba.size() != argb.size() * 4)
    return path + ": ffmpeg gave " + std::to_string(rgba.size()) + " bytes for " +
           std::to_string(argb.size()) + " pixels";
  for (size_t i = 0; i < argb.size(); ++i) {
    const uint32_t p = argb[i];
    // The bytes in ffmpeg's rgba order: 0x80FF0000 must come back as FF 00 00 80.
    const uint8_t want[4] = {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8),
                             static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 24)};
    for (int k = 0; k < 4; ++k)
      if (static_cast<uint8_t>(rgba[4 * i + k]) != want[k])
        return path + ": pixel " + std::to_string(i) + " differs after decoding";
  }
  return std::string();
}

}  // namespace

std::string clusterArtefactDir() {
  // mkdir makes one level at a time, hence two calls. Their results are not looked at: an existing
  // folder is the normal case, and a folder that could not be made shows when a picture is
  // written.
  std::string dir = vyn::test::buildDir() + "/artefacts";
  mkdir(dir.c_str(), 0755);
  dir += "/cluster";
  mkdir(dir.c_str(), 0755);
  return dir;
}

bool ffmpegRgba(const std::string& path, std::string* rgba, std::string* why) {
  rgba->clear();
  std::string err;
  if (runFfmpeg({"-i", path, "-f", "rawvideo", "-pix_fmt", "rgba", "-"}, rgba, &err)) return true;
  if (why) *why = "ffmpeg failed: " + err;
  return false;
}

bool ffmpegArgb(const std::string& path, int width, int height, std::vector<uint32_t>* argb,
                std::string* why) {
  argb->clear();
  std::string rgba;
  if (!ffmpegRgba(path, &rgba, why)) return false;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (rgba.size() != n * 4) {
    if (why) *why = path + ": " + std::to_string(rgba.size()) + " bytes of RGBA, not " + std::to_string(n * 4);
    return false;
  }
  argb->resize(n);
  for (size_t i = 0; i < n; ++i) {
    // The step through uint8_t matters where char is signed: 0xBB would otherwise widen to
    // 0xFFFFFFBB and overwrite the channels above it.
    const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(rgba[i * 4 + k])); };
    (*argb)[i] = b(3) << 24 | b(0) << 16 | b(1) << 8 | b(2);
  }
  return true;
}

// The names must differ within one batch, since a second picture of the same name replaces the
// first before ffmpeg reads either.
std::string writeCheckedPngs(const std::vector<PngArtefact>& pictures) {
  if (pictures.empty()) return std::string();
  const std::string dir = clusterArtefactDir();
  // With -nostdin ffmpeg cannot ask before it overwrites a file, so -y answers in advance.
  std::vector<std::string> args{"-y"};
  for (const PngArtefact& p : pictures) {
    const std::string path = dir + "/" + p.name;
    if (!writePng(path, p.width, p.height, p.argb)) return "cannot write " + path;
    args.insert(args.end(), {"-i", path});
  }
  // One decoded picture per input, each into its own raw file.
  vyn::test::TempDir raw("vyn-cluster-png");
  for (size_t k = 0; k < pictures.size(); ++k)
    args.insert(args.end(), {"-map", std::to_string(k) + ":v", "-frames:v", "1", "-f", "rawvideo",
                             "-pix_fmt", "rgba", raw.file(std::to_string(k) + ".raw")});
  std::string out, err;
  if (!runFfmpeg(args, &out, &err)) return "ffmpeg failed: " + err;
  for (size_t k = 0; k < pictures.size(); ++k) {
    const std::string path = dir + "/" + pictures[k].name;
    const std::string diff =
        compare(path, vyn::test::readFile(raw.file(std::to_string(k) + ".raw")), pictures[k].argb);
    if (!diff.empty()) return diff;
  }
  return std::string();
}

std::string writeCheckedPng(const std::string& name, int width, int height,
                            const std::vector<uint32_t>& argb) {
  return writeCheckedPngs({{name, width, height, argb}});
}

}  // namespace vyn::sim
