// The command table: each command's name and the function that runs it (see
// command_list.h for the files that hold them).
#include "commands.h"

#include "callbacks.h"
#include "command_helpers.h"
#include "command_list.h"
#include "output.h"

namespace wfx_host {

namespace {

struct CommandEntry {
  const wchar_t* name;
  Command run;
};

// Searched from the top with an exact, case-sensitive comparison. A new command needs an entry
// here as well as its declaration in command_list.h.
constexpr CommandEntry kCommands[] = {
    // What a file manager does.
    {L"ls", command_ls},
    {L"tree", command_tree},
    {L"get", command_get},
    {L"copy-folder", command_copy_folder},
    {L"exec", command_exec},
    {L"cmdline", command_cmdline},
    {L"disconnect", command_disconnect},
    {L"defroot", command_defroot},
    {L"fields", command_fields},
    {L"columns", command_columns},
    // For the end-to-end tests and the demo.
    {L"repeat", command_repeat},
    {L"sleep", command_sleep},
    {L"wait-log", command_wait_log},
    {L"wait-processes", command_wait_processes},
    {L"wait-progress", command_wait_progress},
    {L"threads", command_threads},
    {L"repeat-for", command_repeat_for},
    {L"unload-wait", command_unload_wait},
    {L"echo", command_echo},
    {L"script", command_script},
    {L"reload", command_reload},
    {L"load-twice", command_load_twice},
    {L"init", command_init},
    {L"processes", command_processes},
    {L"stats", command_stats},
    {L"clipboard", command_clipboard},
    {L"parallel", command_parallel},
    {L"compare", command_compare},
    {L"time", command_time},
};

}  // namespace

bool run_command(Host& host, const Arguments& args) {
  if (args.empty()) return usage_error("no command");
  for (const auto& command : kCommands) {
    if (args[0] == command.name) {
      // Each command starts with a full --cancel-after period; without this, time spent in earlier
      // commands would count against it.
      start_cancel_clock();
      return command.run(host, args);
    }
  }
  return usage_error("unknown command " + to_utf8(args[0]));
}

// Walks the line once with a single index. For example, the line ls "a ""b"" c" gives two
// arguments: ls, and a "b" c.
Arguments split_script_line(const std::wstring& line) {
  Arguments args;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= line.size()) break;
    std::wstring arg;
    // A quote has a meaning only at the start of an argument. Inside an unquoted word it is an
    // ordinary character, so ab"c d" gives ab"c and d". A quoted argument without a closing quote
    // runs to the end of the line.
    if (line[i] == L'"') {
      for (++i; i < line.size(); ++i) {
        if (line[i] != L'"') {
          arg += line[i];
        } else if (i + 1 < line.size() && line[i + 1] == L'"') {
          arg += L'"';
          // Skips the second quote of the pair, which would otherwise be taken as the closing one.
          ++i;
        } else {
          // Steps past the closing quote. Text right behind it starts a new argument, so "a"b
          // gives a and b.
          ++i;
          break;
        }
      }
    } else {
      while (i < line.size() && line[i] != L' ' && line[i] != L'\t') arg += line[i++];
    }
    // Also reached with nothing collected, so a pair of quotes on its own passes an empty
    // argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace wfx_host
