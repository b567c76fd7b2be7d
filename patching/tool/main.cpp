// vm3patch: command-line access to the patching library for release
// engineers and the project's own checks.
#include "subcommand.h"

#include "largeblocks.h"
#include "patchlog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vm3patching {

namespace {

// The table is built from the VM3PATCH_SUBCOMMANDS list, and its order is the order used in the
// help listing and in command lookup.
const Subcommand *const kSubcommands[] = {
#define VM3PATCH_ENTRY(command) &command,
    VM3PATCH_SUBCOMMANDS(VM3PATCH_ENTRY)
#undef VM3PATCH_ENTRY
};

void printToolHelp(FILE *out)
{
    std::fprintf(out, "Usage: vm3patch [-v] COMMAND [ARGS...]\n"
                      "       vm3patch COMMAND --help\n"
                      "\n"
                      "Make, decode and apply the updater's binary patching formats.\n"
                      "\n"
                      "Commands:\n");
    // Each command name is padded to 15 columns so the summaries line up.
    for (const Subcommand *c : kSubcommands)
        std::fprintf(out, "  %-15s %s\n", c->name, c->summary);
    std::fprintf(out, "\n"
                      "Options:\n"
                      "  -v, --verbose  print the library's log messages to standard error\n"
                      "  -h, --help     show this help and exit\n"
                      "\n"
                      "Exit status is 0 on success; each command documents its failure status.\n");
}

void printCommandHelp(const Subcommand &c)
{
    // Command help goes to standard output, because it is printed only when it was asked for.
    std::printf("Usage: vm3patch %s [-v] %s\n\n%s\n\n", c.name, c.operands, c.summary);
    std::printf("%s", c.details);
    std::printf("\nCommon options:\n"
                "  -v, --verbose  print the library's log messages to standard error\n"
                "  -h, --help     show this help and exit\n");
}

// This destination is added only in verbose mode. Each line is prefixed with the message's
// severity name.
void logToStderr(LogLevel severity, const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", PatchLog::levelName(severity), message.c_str());
}

// This is set once in main, just before the subcommand runs, and read through toolVerbose().
bool g_verbose = false;

bool isHelp(const std::string &a)
{
    return a == "-h" || a == "--help";
}
bool isVerbose(const std::string &a)
{
    return a == "-v" || a == "--verbose";
}

} // namespace

bool toolVerbose()
{
    return g_verbose;
}

// Prints the complaint and a pointer to the command's help, and returns the usage status (64) for
// the caller to return.
int usageError(const Subcommand &command, const std::string &message)
{
    std::fprintf(stderr, "vm3patch %s: %s\nTry 'vm3patch %s --help' for more information.\n", command.name,
                 message.c_str(), command.name);
    return kExitUsage;
}

// Arguments exactly equal to a flag name set that flag, wherever they appear. Any other argument
// longer than one character that starts with '-' is an unknown option, and a lone "-" is an
// operand. The expected operand count is the number of spaces in operandNames plus one, so "OLD
// PATCH NEW" expects 3. Returns 0 on success, otherwise the usage status.
int parseArguments(const Subcommand &command, const std::vector<std::string> &arguments, const char *operandNames,
                   std::initializer_list<SubcommandFlag> flags, std::vector<std::string> *operands)
{
    for (const std::string &a : arguments) {
        const SubcommandFlag *flag = std::find_if(flags.begin(), flags.end(),
                                                  [&a](const SubcommandFlag &f) { return a == f.name; });
        if (flag != flags.end())
            *flag->value = true;
        else if (a.size() > 1 && a[0] == '-')
            return usageError(command, "unknown option '" + a + "'");
        else
            operands->push_back(a);
    }
    const std::string names = operandNames;
    const size_t expected = size_t(std::count(names.begin(), names.end(), ' ')) + 1;
    // Operands are appended, so callers pass an empty vector.
    return operands->size() == expected ? 0 : usageError(command, "expected " + names);
}

} // namespace vm3patching

using namespace vm3patching;

int main(int argc, char **argv)
{
    // This call runs before any argument is parsed.
    returnLargeBlocksPromptly();
    bool verbose = false;
    bool help = false;
    const Subcommand *command = nullptr;
    std::vector<std::string> args;
    bool optionsEnded = false;
    // Before "--", -v and -h are global options wherever they appear, before or after the command.
    // The first other argument names the command, and every later argument, including subcommand
    // flags such as --header, is passed to the subcommand.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (!optionsEnded && a == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && isVerbose(a)) {
            verbose = true;
        } else if (!optionsEnded && isHelp(a)) {
            help = true;
        } else if (!command) {
            // An option-like argument before any command is rejected, since only -v, -h and "--"
            // are global options.
            if (!optionsEnded && a.size() > 1 && a[0] == '-') {
                std::fprintf(stderr,
                             "vm3patch: unknown option '%s'\n"
                             "Try 'vm3patch --help' for more information.\n",
                             a.c_str());
                return kExitUsage;
            }
            // The command name must match exactly.
            for (const Subcommand *c : kSubcommands) {
                if (a == c->name)
                    command = c;
            }
            if (!command) {
                std::fprintf(stderr,
                             "vm3patch: unknown command '%s'\n"
                             "Try 'vm3patch --help' for more information.\n",
                             a.c_str());
                return kExitUsage;
            }
        } else {
            // Options after "--" reach the subcommand as plain operands.
            args.push_back(optionsEnded && a.size() > 1 && a[0] == '-' ? "./" + a : a);
        }
    }
    // With no command, --help prints the tool help to standard output and exits 0. Otherwise the
    // same help goes to standard error with the usage status.
    if (!command) {
        if (help) {
            printToolHelp(stdout);
            return 0;
        }
        printToolHelp(stderr);
        return kExitUsage;
    }
    // With a command, --help shows that command's help and ignores its other arguments without
    // checking them.
    if (help) {
        printCommandHelp(*command);
        return 0;
    }
    // The verbose setting is applied before run, so the subcommand sees it through toolVerbose()
    // and the log is already connected.
    g_verbose = verbose;
    if (verbose)
        PatchLog::addDestination(logToStderr);
    // The subcommand's return value becomes the process's exit status.
    return command->run(args);
}
