# WHATWG text decoding (sources added by the text decoder's own work).
