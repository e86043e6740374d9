// AES block cipher core: arrives with the cipher library.
