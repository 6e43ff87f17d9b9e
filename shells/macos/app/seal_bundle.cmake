# Records the SHA-256 of an executable of the bundle (the app's, the engine helper's), as the
# engine's code-signing stand-in checks it: Contents/_CodeSignature/CodeResources.json {"executable_sha256": "<hex>"}.
# Arguments: -DEXECUTABLE=<path> -DSEAL_DIR=<Contents/_CodeSignature>.
file(SHA256 "${EXECUTABLE}" digest)
file(MAKE_DIRECTORY "${SEAL_DIR}")
file(WRITE "${SEAL_DIR}/CodeResources.json" "{\"executable_sha256\":\"${digest}\"}\n")
