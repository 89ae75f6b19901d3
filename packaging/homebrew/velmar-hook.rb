# Homebrew formula for a tap: builds velmar-hook, velmar-monitor and velmar-wire from the
# release tarball with CMake and Ninja, and installs the three programs, their manual pages
# and their bash, zsh and fish completions.
#
# At each release, `url` names the tag's tarball and `sha256` is its checksum
# (`shasum -a 256 velmar-hook-<version>.tar.gz`).
class VelmarHook < Formula
  desc "Relays AI coding agent hook events to the Velmar desktop application"
  homepage "https://github.com/velmar/velmar-hook"
  url "https://github.com/velmar/velmar-hook/archive/refs/tags/v0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  head "https://github.com/velmar/velmar-hook.git", branch: "main"

  depends_on "cmake" => :build
  depends_on "ninja" => :build
  # The programs run on macOS 13.3 and later (CMAKE_OSX_DEPLOYMENT_TARGET).
  depends_on macos: :ventura

  def install
    # The completions go where Homebrew's shells look, through its own helpers.
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja", "-DVELMAR_TESTS=OFF",
           "-DVELMAR_INSTALL_COMPLETIONS=OFF", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
    %w[velmar-hook velmar-monitor velmar-wire].each do |program|
      bash_completion.install "completions/bash/#{program}"
      zsh_completion.install "completions/zsh/_#{program}"
      fish_completion.install "completions/fish/#{program}.fish"
    end
  end

  test do
    # With nobody listening, the hook prints nothing and exits 0.
    ENV["VELMAR_SOCKET"] = (testpath/"nobody-listens.sock").to_s
    assert_empty pipe_output("#{bin}/velmar-hook claude Stop", '{"hook_event_name":"Stop"}', 0)
    assert_match "Usage: velmar-monitor", shell_output("#{bin}/velmar-monitor --help")
    assert_path_exists man1/"velmar-hook.1"
    assert_path_exists man1/"velmar-wire.1"
    assert_path_exists bash_completion/"velmar-wire"
    assert_path_exists zsh_completion/"_velmar-wire"
    assert_path_exists fish_completion/"velmar-wire.fish"
    # velmar-wire wires the velmar-hook beside it: into a settings file of a home of its own.
    ENV["HOME"] = testpath.to_s
    system bin/"velmar-wire", "install", "claude"
    assert_match "#{bin}/velmar-hook claude PreToolUse", (testpath/".claude/settings.json").read
    assert_match "#{bin}/velmar-hook claude Stop", shell_output("#{bin}/velmar-wire print claude")
  end
end
