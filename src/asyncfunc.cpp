/*
 * The worker has no parent, so only its runner deletes it.
 */
#include "asyncfunc.h"

ASyncFunc::ASyncFunc() : QObject(nullptr) {}

ASyncFunc::~ASyncFunc() = default;
