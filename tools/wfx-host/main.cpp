// wfx-host: loads a file-system plug-in DLL the way the file manager does and
// drives it from the command line. See usage() for the interface.
#include <windows.h>
#include <shellapi.h>

#include "callbacks.h"
#include "commands.h"
#include "handles.h"
#include "output.h"
#include "plugin_library.h"

using namespace wfx_host;

namespace {

const char kUsage[] =
    "usage: wfx-host [options] PLUGIN COMMAND [ARGS]\n"
    "  ls PATH                  list a folder: attributes TAB size TAB last-write time TAB name\n"
    "  tree PATH [DEPTH]        the same, recursively, with the path of each record\n"
    "  get REMOTE LOCAL [FLAGS] FsGetFileW; prints \"result N\"\n"
    "  copy-folder [--no-status-info] [--no-end] [--background] [--cancel-at-file N] FOLDER NAME LOCAL\n"
    "                           copy FOLDER\\NAME into LOCAL as the file manager does: FsStatusInfoW\n"
    "                           start, the tree listed, FsGetFileW per file (\"result N PATH\"; on 1\n"
    "                           again with overwrite), end; the options leave out both status calls\n"
    "                           or the end, mark the copy as one in the background, or abort at file N\n"
    "  exec PATH VERB           FsExecuteFileW; prints \"result N\" and \"remote NAME\"\n"
    "  cmdline FOLDER LINE      a line typed in the command line while FOLDER is shown:\n"
    "                           FsExecuteFileW(FOLDER, \"quote LINE\"); prints \"result N\", and on -2\n"
    "                           \"path NEW\" and the listing of NEW (the folder the file manager goes to)\n"
    "  disconnect ROOT          FsDisconnectW; prints \"result N\"\n"
    "  defroot [CAPACITY]       FsGetDefRootName\n"
    "  fields PATH              every field with a value (FsContentGetValueW): NAME: VALUE\n"
    "  columns FOLDER           the default column set (FsContentGetDefaultViewW) for every entry of\n"
    "                           FOLDER: a header line, then name TAB value TAB ... per entry\n"
    "extra commands for tests and the demo:\n"
    "  repeat N COMMAND ...     run a command N times in this process\n"
    "  sleep MS | echo TEXT     wait; print a marker line\n"
    "  wait-log FILE TEXT MS [N] wait until FILE has N (1) lines containing TEXT; prints \"found COUNT\"\n"
    "  script FILE              one command per line (\"quoted args\" may hold spaces; # comments)\n"
    "  reload                   free the library, load it again, initialise it\n"
    "  load-twice [COMMAND ...] reload, then run the command\n"
    "  init                     call FsInitW again\n"
    "  processes NAME           count running processes with this executable name\n"
    "  wait-processes NAME MS   wait until no process with this name runs; prints \"processes N\"\n"
    "  wait-progress PERCENT MS wait until the progress callback reached PERCENT; prints \"progress N\"\n"
    "  threads N COMMAND ...    run a command on N threads at once\n"
    "  repeat-for MS COMMAND ... run a command again and again until MS passed; prints \"rounds N\"\n"
    "  unload-wait MS           free the library, print \"mapped-after-free 0|1\", wait up to MS\n"
    "                           for it to unload (\"unloaded\" or \"still-mapped\"), load it again\n"
    "  stats                    handle count and memory of this process (bytes in use in its heaps too)\n"
    "  clipboard                the clipboard's text\n"
    "  parallel SCRIPT ...      each script on its own thread, started together; prints \"thread N\"\n"
    "                           and that thread's lines for each, in order, when all ended\n"
    "  compare FILE REFERENCE   prints \"compare same\", \"compare different\" or \"compare missing\"\n"
    "  time COMMAND ...         run a command, then print \"time MS\" (its wall-clock time)\n"
    "                           (for ls only the listing, not the printing of its records; for\n"
    "                           columns only the value calls, and \"values N\", their number)\n"
    "options:\n"
    "  --env NAME=VALUE         set before the plug-in loads (--env NAME removes it); repeatable\n"
    "  --answer TEXT            next answer to a request (\"-\" cancels); repeatable\n"
    "  --answer-escaped TEXT    the same, with \\uXXXX for any UTF-16 unit (a lone surrogate too) and \\\\\n"
    "  --cancel-at PERCENT      the progress callback aborts once percent >= PERCENT\n"
    "  --cancel-after MS        the progress callback aborts MS after the command started\n"
    "  --threads N              run the command on N threads at once\n"
    "  --remote-size N          size handed to FsGetFileW (default: looked up in the folder listing)\n"
    "  --no-remote-info         hand FsGetFileW no remote information (a null pointer)\n"
    "  --main-window            hand FsExecuteFileW a hidden main window; it prints WM_COPYDATA as\n"
    "                           \"copydata <dwData hex> <bytes>\" on standard error and answers TRUE\n"
    "  --plain-main-window      the same, but the window has no handler for WM_COPYDATA (answer 0)\n"
    "                           and prints \"copydata-refused <dwData hex> <bytes>\"\n"
    "  --dialog close|keep|press:ID  what to do with a dialog the plug-in shows (default close);\n"
    "                           it is printed first: \"dialog <title>\", \"dialog-control <id> <class> <text>\"\n"
    "  --init-only              load and initialise, then exit\n"
    "  --exit-normally          return from main with the plug-in still loaded, so that its\n"
    "                           detach runs at process exit (by default the host terminates\n"
    "                           itself once its output is written)\n"
    "Callbacks print on standard error: log TYPE TEXT | request TYPE TITLE | TEXT | progress P SOURCE -> TARGET\n"
    "Failures print \"error N\" (a Windows error) and exit with 1.\n";

// The reason and the usage text go to standard error, while standard output gets the same "error
// N" line as other failures (87 here), so that a script reading only results still sees one. The
// return value is the exit code.
int usage_failure(const std::string& why) {
  print_diagnostic("wfx-host: " + why);
  print_diagnostic(kUsage);
  print_line("error " + std::to_string(ERROR_INVALID_PARAMETER));
  return 1;
}

// A backslash, u and four hex digits are one UTF-16 unit; two backslashes are one.
bool unescape_units(const wchar_t* text, std::wstring& out) {
  // Other characters are copied as they are. On a bad escape the function returns false with the
  // units decoded so far still in out, so the caller must drop out then.
  for (const wchar_t* p = text; *p; ++p) {
    if (*p != L'\\') {
      out += *p;
    } else if (p[1] == L'\\') {
      out += *++p;
    } else if (p[1] == L'u') {
      unsigned unit = 0;
      for (int i = 2; i < 6; ++i) {
        wchar_t c = p[i];
        unsigned digit = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10
                         : c >= L'A' && c <= L'F' ? c - L'A' + 10 : 16;
        // 16 marks a character that is no hex digit. The terminating NUL is one too, so a text
        // that ends inside an escape fails here before anything behind it is read.
        if (digit == 16) return false;
        unit = unit * 16 + digit;
      }
      out += static_cast<wchar_t>(unit);
      // Steps to the last hex digit; the loop's own increment then moves past it.
      p += 5;
    } else {
      return false;
    }
  }
  return true;
}

// Accepts plain decimal digits only: null, empty text, a sign or a space fail. value is written
// only on success, so a caller's default survives a bad number.
bool parse_count(const wchar_t* text, long long& value) {
  if (!text || !*text) return false;
  long long v = 0;
  for (const wchar_t* p = text; *p; ++p) {
    // The limit is tested before the multiplication, so the largest result is 10000000000009, far
    // inside long long. A further digit after a value above 1000000000000 is refused instead of
    // overflowing.
    if (*p < L'0' || *p > L'9' || v > 1000000000000LL) return false;
    v = v * 10 + (*p - L'0');
  }
  value = v;
  return true;
}

// Set by run while it reads the options and read by main after run has returned, to choose how the
// process ends.
bool g_exit_normally = false;

// Reads the options, then the plug-in path, then the command, and only after that changes the
// environment, loads the plug-in and runs the command. A usage mistake found here is thus reported
// before any plug-in code has run. Returns the process exit code: 0 for success, 1 for a failure
// of any step.
int run(Host& host, int argc, wchar_t** argv) {
  CallbackSettings callbacks;
  std::vector<std::pair<std::wstring, std::wstring>> environment;  // value "\x01" removes
  long long thread_count = 1;
  bool init_only = false;
  int main_window = 0;  // 1: takes go requests, 2: plain
  int i = 1;
  // Options end at the first argument without two leading dashes, which is the plug-in path.
  // Dashed words after it, such as the --no-end of copy-folder, therefore stay in the command's
  // own arguments. An empty argument ends the loop too, since its first character is the NUL.
  for (; i < argc && argv[i][0] == L'-' && argv[i][1] == L'-'; ++i) {
    std::wstring option = argv[i];
    if (option == L"--help") {
      print_line(kUsage);
      return 0;
    }
    // Options without a value are handled first and continue, because everything below this group
    // takes the next argument as its value.
    if (option == L"--init-only") {
      init_only = true;
      continue;
    }
    if (option == L"--main-window" || option == L"--plain-main-window") {
      main_window = option == L"--main-window" ? 1 : 2;
      continue;
    }
    if (option == L"--no-remote-info") {
      host.no_remote_info = true;
      continue;
    }
    if (option == L"--exit-normally") {
      g_exit_normally = true;
      continue;
    }
    if (i + 1 >= argc) return usage_failure("option " + to_utf8(option) + " needs a value");
    // Moves i onto the value, so that the loop's increment goes on to the next option. The value
    // is taken whatever it looks like, even when it begins with two dashes.
    const wchar_t* value = argv[++i];
    long long number = 0;
    if (option == L"--env") {
      std::wstring pair = value;
      // The search starts at the second character: "=C:=D:\x" splits at index 3 into the name
      // "=C:" and the value "D:\x". A pair without a later equals sign asks for removal.
      size_t equals = pair.find(L'=', 1);  // "=C:" style names start with '='
      if (equals == std::wstring::npos) {
        environment.emplace_back(pair, L"\x01");
      } else {
        environment.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
      }
    } else if (option == L"--answer") {
      // Answers of both kinds go into one list in command-line order, so plain and escaped ones
      // can be mixed.
      callbacks.answers.emplace_back(value);
    } else if (option == L"--answer-escaped") {
      std::wstring answer;
      if (!unescape_units(value, answer)) return usage_failure("bad escape in --answer-escaped");
      callbacks.answers.push_back(std::move(answer));
    } else if (option == L"--cancel-at" && parse_count(value, number) && number <= 100) {
      // The conditions of this chain hold the range checks too: 101 does not match here, falls
      // through to the last branch and is reported as a bad option. The bound also keeps the cast
      // to int lossless.
      callbacks.cancel_at_percent = static_cast<int>(number);
    } else if (option == L"--cancel-after" && parse_count(value, number)) {
      callbacks.cancel_after_ms = number;
    } else if (option == L"--threads" && parse_count(value, number) && number >= 1 && number <= 64) {
      thread_count = number;
    } else if (option == L"--remote-size" && parse_count(value, number)) {
      // remote_info_of uses a size of 0 or more instead of looking the file up, so an explicit 0
      // counts as a given size.
      host.remote_size = number;
    } else if (option == L"--dialog" && parse_dialog_action(value, host.dialog_action)) {
      continue;  // parsed into host.dialog_action
    } else {
      return usage_failure("bad option " + to_utf8(option) + " " + to_utf8(value));
    }
  }
  if (i >= argc) return usage_failure("no plug-in given");
  host.plugin_path = argv[i++];
  // With --init-only the command may be left out; the argument list below is then empty and is not
  // used.
  if (i >= argc && !init_only) return usage_failure("no command given");
  // The command's name stays at index 0, which is why commands count it in their argument checks:
  // get with two paths has size 3.
  Arguments command(argv + i, argv + argc);

  // Changes are applied in the order given, so the last one for a name wins. They must come before
  // load_plugin, because the library's start-up code may already read the environment.
  for (const auto& [name, value] : environment) {
    SetEnvironmentVariableW(name.c_str(), value == L"\x01" ? nullptr : value.c_str());
  }
  // The settings are moved into the callback code before the plug-in is loaded and initialised, so
  // that they hold for a callback made during initialisation too. The local callbacks object must
  // not be used after this.
  set_callback_settings(std::move(callbacks));
  // The window is made before the plug-in loads, and its handle stays in host for the commands
  // that pass it on. The argument is true only for --main-window, so the plain kind gets false.
  if (main_window && !(host.main_window = create_main_window(main_window == 1))) {
    print_line("error " + std::to_string(GetLastError()));
    return 1;
  }
  // load_plugin restores the Windows error after its own diagnostics and clean-up, so GetLastError
  // still tells why loading failed.
  if (!load_plugin(host.plugin_path, host.plugin)) {
    print_line("error " + std::to_string(GetLastError()));
    return 1;
  }
  // Initialisation must come before the first command, since it hands the plug-in its parameters
  // and callbacks.
  init_plugin(host.plugin);
  if (init_only) return 0;
  // A single run stays on the main thread; the threaded path is taken only for a count of 2 to 64.
  bool ok = thread_count == 1 ? run_command(host, command) : run_on_threads(host, command, thread_count);
  return ok ? 0 : 1;
}

}  // namespace

int main() {
  // Arguments come from the wide command line, so that any path survives.
  int argc = 0;
  // CommandLineToArgvW returns one block that has to be freed with LocalFree, which LocalMemory
  // does. The strings lie in that block, so argv must outlive run.
  LocalMemory<wchar_t*> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
  if (!argv) {
    print_line("error " + std::to_string(GetLastError()));
    return 1;
  }
  // Declared outside run, so that the plug-in is still loaded when run returns, on its early
  // returns as well.
  Host host;
  int result = run(host, argc, argv.get());
  // The plug-in stays loaded to the end, as in a file manager: with
  // --exit-normally its detach runs at process exit, not at a FreeLibrary.
  host.plugin.module.release();
  // Output is written unbuffered, so nothing is lost by ending here. Returning
  // would run the exit handlers of Wine's Unix side after the wineserver already
  // counts the process as ended, and the wineserver kills a process still there
  // within a second (SIGKILL: the exit code is lost). Under qemu those
  // handlers are slow, slower still when a plug-in thread was stopped inside
  // CreateProcess; ending the process here goes straight to the Unix exit.
  if (!g_exit_normally) TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  // The normal way here is --exit-normally. The module was released above, so destroying host does
  // not free the library.
  return result;
}
