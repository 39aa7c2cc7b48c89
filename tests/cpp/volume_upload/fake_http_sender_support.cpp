// The scripted HTTP sender of the volume client's tests, built into this binary too: remote
// sources and transfers are tested against the same fake.
#include "../volume_client/fake_http_sender.cpp"
