# WHATWG URL parser (sources added by the URL parser's own work).
