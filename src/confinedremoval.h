#pragma once
// Removal that never leaves the folder it was given. Every folder is opened
// without following a link and walked relative to its open descriptor, so
// neither a link planted below it nor a folder swapped for a link during the
// walk leads the removal elsewhere: a link is removed (or kept) as a link,
// never its target's contents.
#include <QString>

#include <functional>

class ConfinedRemoval
{
public:
    enum class Links {
        Remove, // a link goes like a file
        Keep,   // links stay, and so do the folders that hold them
    };
    // Called with each folder's path just before the folder is opened; tests
    // change the tree there to race the walk.
    using BeforeOpen = std::function<void(const QString &folder)>;

    // Removes everything below dir, not dir itself. A dir that is a link is
    // not entered. True when nothing (Links::Keep: nothing but links and the
    // folders holding them) is left, or dir does not exist.
    static bool removeContents(const QString &dir, Links links, const BeforeOpen &beforeOpen = {});
    // Removes path: a file or link itself, a folder with everything below it.
    // True when path is gone or was never there.
    static bool removeTree(const QString &path, const BeforeOpen &beforeOpen = {});
};
