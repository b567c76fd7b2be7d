#pragma once
// A vm3patch subcommand: one unit per subcommand defines one of these and
// adds its name to VM3PATCH_SUBCOMMANDS below; main.cpp does the rest.
#include <initializer_list>
#include <string>
#include <vector>

namespace vm3patching {

struct Subcommand {
    const char *name;     // as typed on the command line
    const char *operands; // usage synopsis after the name, e.g. "OLD DIFF NEW [--header]"
    const char *summary;  // one line for the tool's --help
    const char *details;  // paragraphs for the subcommand's --help (options, exit status)
    // Runs with the operands and subcommand options; -v and --help are
    // handled before. Returns the process exit status.
    int (*run)(const std::vector<std::string> &args);
};

// Exit status for a malformed command line (distinct from every operation's
// own failure number).
constexpr int kExitUsage = 64;

// Whether -v was given (the library's log then goes to standard error).
bool toolVerbose();

// Prints "vm3patch NAME: MESSAGE" and a hint to --help; returns kExitUsage.
int usageError(const Subcommand &command, const std::string &message);

// An option of a subcommand that takes no value.
struct SubcommandFlag {
    const char *name; // e.g. "--header"
    bool *value;      // set to true when given
};

// Splits a subcommand's arguments into its flags and its operands, which
// must be exactly the words of operandNames (e.g. "OLD DIFF NEW"). Returns 0,
// or after a usage error (an unknown option, another number of operands) its
// exit status.
int parseArguments(const Subcommand &command, const std::vector<std::string> &arguments, const char *operandNames,
                   std::initializer_list<SubcommandFlag> flags, std::vector<std::string> *operands);

// Every subcommand, in --help order. Adding one: a unit defining
// `const Subcommand xyzCommand` plus one X(xyzCommand) line here.
#define VM3PATCH_SUBCOMMANDS(X)                                                                                        \
    X(unpackCommand)                                                                                                   \
    X(diffApplyCommand)                                                                                                \
    X(assembleCommand)                                                                                                 \
    X(applyCommand)                                                                                                    \
    X(encodeCommand)                                                                                                   \
    X(detectCommand)                                                                                                   \
    X(makeContainerCommand)                                                                                            \
    X(makePatchCommand)

#define VM3PATCH_DECLARE(command) extern const Subcommand command;
VM3PATCH_SUBCOMMANDS(VM3PATCH_DECLARE)
#undef VM3PATCH_DECLARE

} // namespace vm3patching
